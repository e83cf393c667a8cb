#include "config/preprocess.h"

#include <gtest/gtest.h>
