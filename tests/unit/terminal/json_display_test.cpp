#include "terminal/json_display.h"

#include <gtest/gtest.h>
