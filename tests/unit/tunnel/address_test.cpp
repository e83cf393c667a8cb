#include "tunnel/address.h"

#include <gtest/gtest.h>
