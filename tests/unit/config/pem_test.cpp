#include "config/pem.h"

#include <gtest/gtest.h>
