// Unit tests of starting the daemon copy: the child's failures reported back to the starter.
#include "startup/daemon_spawn.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "emulation.h"
#include "test_support.h"

namespace veltrane {
namespace {

// Starts a program that cannot run and checks that the child's failed step comes back to the
// caller as an error, with its errno and text.
TEST(SpawnDaemonTest, ReportsTheChildsFailure) {
  Error err = SpawnDaemon("/nonexistent/veltrane", {"/nonexistent/veltrane"}, "root",
                          {static_cast<std::uint32_t>(::getuid()), static_cast<std::uint32_t>(::getgid())})
                  .err;
  ASSERT_TRUE(err);
  EXPECT_EQ(err.errnum, ENOENT) << err.text;
  EXPECT_EQ(err.text, "fork/exec /nonexistent/veltrane: no such file or directory");
}

// The starter runs as uid 54321 and asks for ids 0 and 0. The expected text names setgid, so the
// group change is the step that is refused first.
TEST(SpawnDaemonTest, RefusedChangeOfIdsComesBack) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  UseThreadsafeDeathTests();
  UNDER_UID(54321, {
    Error err = SpawnDaemon("/bin/true", {"/bin/true"}, "root", {0, 0}).err;
    ::_exit(err && err.text == "setgid: operation not permitted" ? 0 : 1);
  });
}

}  // namespace
}  // namespace veltrane
