#include "terminal/password.h"

#include <gtest/gtest.h>
