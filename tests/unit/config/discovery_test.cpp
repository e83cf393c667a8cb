#include "config/discovery.h"

#include <gtest/gtest.h>
