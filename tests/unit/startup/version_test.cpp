#include "startup/version.h"

#include <gtest/gtest.h>
