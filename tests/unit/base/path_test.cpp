#include "base/path.h"

#include <gtest/gtest.h>
