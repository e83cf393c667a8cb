#include "startup/options.h"

#include <gtest/gtest.h>
