#include "tunnel/tls_listen.h"

#include <gtest/gtest.h>
