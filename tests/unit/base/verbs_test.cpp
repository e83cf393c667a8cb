#include "base/verbs.h"

#include <gtest/gtest.h>
