// Unit tests of the hand-off's preparation: the run-as user filled in and the configuration encoded.
#include "startup/handoff.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "base/globals.h"
#include "config/discovery.h"
#include "config/records.h"
#include "emulation.h"

namespace veltrane {
namespace {

// Runs prepareHandoff on the global config. An unknown user ends the process with status 4, so
// that case runs in a death test child; a known user leaves a filled-in config and a returned
// plan.
TEST(PrepareHandoffTest, UnknownUserEndsWithFour) {
  UseThreadsafeDeathTests();
  EXPECT_EXIT(
      {
        options.mono = true;
        config = Config{};
        config.User = "no-such-user-x";
        prepareHandoff();
      },
      ::testing::ExitedWithCode(4), "Failed to get user no-such-user-x information\\.\n +Error: unknown user");
}

TEST(PrepareHandoffTest, FillsTheCurrentUserAndEncodes) {
  // The config is shared by the whole test program, so it is reset here and again at the end.
  config = Config{};
  HandoffPlan plan = prepareHandoff();
  EXPECT_EQ(config.User, ::getpwuid(::getuid())->pw_name);
  EXPECT_EQ(plan.ids.uid, ::getuid());
  EXPECT_EQ(plan.ids.gid, ::getpwuid(::getuid())->pw_gid);
  // The next check pins the bytes: one space of indent, and null for a tunnel list that was not
  // set.
  EXPECT_EQ(plan.text, EncodeConfig(config, 1).value);
  EXPECT_EQ(plan.text, "{\n \"user\": \"" + config.User + "\",\n \"group\": \"\",\n \"tunnels\": null\n}");
  config = Config{};
}

}  // namespace
}  // namespace veltrane
