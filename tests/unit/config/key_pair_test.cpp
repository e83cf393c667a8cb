#include "config/key_pair.h"

#include <gtest/gtest.h>
