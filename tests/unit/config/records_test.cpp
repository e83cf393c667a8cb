#include "config/records.h"

#include <gtest/gtest.h>
