#include "tunnel/custom_settings.h"

#include <gtest/gtest.h>
