#include "tunnel/relay.h"

#include <gtest/gtest.h>
