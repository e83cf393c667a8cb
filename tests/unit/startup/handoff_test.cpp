#include "startup/handoff.h"

#include <gtest/gtest.h>
