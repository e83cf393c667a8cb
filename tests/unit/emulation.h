// Whether the unit tests run under user-mode emulation (the armhf build under qemu-arm).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

namespace veltrane {

// Set by ctest for a cross build. The emulator runs one binary: the test program cannot start
// itself again (the "threadsafe" death tests), and the child of posix_spawn is a separate
// process there, so an exec failure comes back as exit status 127 instead of an errno.
inline bool UnderEmulation() {
  const char* v = std::getenv("VELTRANE_TEST_EMULATED");
  return v != nullptr && *v != '\0';
}

// Death tests in a process that may run threads re-execute the test program; under the
// emulator they fork only, which is safe there because ctest runs each test alone.
inline void UseThreadsafeDeathTests() {
  if (!UnderEmulation()) ::testing::FLAGS_gtest_death_test_style = "threadsafe";
}

}  // namespace veltrane
