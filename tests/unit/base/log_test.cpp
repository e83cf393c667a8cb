// Unit tests of the log: the repeat limit and its report, the targets, and the time stamp.
#include "base/log.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "base/globals.h"
#include "base/status.h"

namespace veltrane {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

class RepeatLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    options = Options{};
    options.mono = true;
  }
  void TearDown() override { options = Options{}; }
  // Copies of one text within one window: how many passed.
  static int passed(std::string_view source, std::string_view text, int copies, Clock::time_point at) {
    int n = 0;
    for (int i = 0; i < copies; ++i) n += PassRepeatAt(source, text, at + milliseconds(i)) ? 1 : 0;
    return n;
  }
};

TEST_F(RepeatLogTest, TenPassThenTheRestAreHeldAndReportedOnce) {
  const Clock::time_point t0 = Clock::now() + std::chrono::hours(1);  // windows of its own
  EXPECT_EQ(passed("<:1 -> a:1>", "refused", 25, t0), kRepeatsPerSecond);
  // The window is still open: nothing to report, and the end of the window is next.
  EXPECT_EQ(ReportHeldBackAt(t0 + milliseconds(500)), t0 + std::chrono::seconds(1));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(ReportHeldBackAt(t0 + std::chrono::seconds(1)), Clock::time_point::max());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "WARNING: Tunnel <:1 -> a:1> wrote the same message 15 more times within a second: held back.\n");
  // A new second starts a new window.
  EXPECT_EQ(passed("<:1 -> a:1>", "refused", 12, t0 + std::chrono::seconds(2)), kRepeatsPerSecond);
  ::testing::internal::CaptureStderr();
  ReportHeldBackAt(t0 + std::chrono::seconds(4));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "WARNING: Tunnel <:1 -> a:1> wrote the same message 2 more times within a second: held back.\n");
}

TEST_F(RepeatLogTest, OtherTextsAndOtherTunnelsCountApart) {
  const Clock::time_point t0 = Clock::now() + std::chrono::hours(2);
  EXPECT_EQ(passed("<:2 -> a:1>", "refused", 10, t0), 10);
  EXPECT_EQ(passed("<:2 -> a:1>", "timed out", 10, t0), 10);
  EXPECT_EQ(passed("<:3 -> a:1>", "refused", 10, t0), 10);
  // Copies spread wider than a second never reach the limit.
  for (int i = 0; i < 30; ++i) EXPECT_TRUE(PassRepeatAt("<:4 -> a:1>", "refused", t0 + milliseconds(i * 101)));
  ::testing::internal::CaptureStderr();
  ReportHeldBackAt(t0 + std::chrono::seconds(10));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

struct TargetCase {
  std::string_view text;
  LogTarget target;
};

class LogTargetTest : public ::testing::TestWithParam<TargetCase> {};

TEST_P(LogTargetTest, NamesTheTarget) { EXPECT_EQ(LogTargetOf(GetParam().text), GetParam().target); }

INSTANTIATE_TEST_SUITE_P(Values, LogTargetTest,
                         ::testing::Values(TargetCase{"", LogTarget::Stderr}, TargetCase{"stderr", LogTarget::Stderr},
                                           TargetCase{"syslog", LogTarget::Syslog},
                                           TargetCase{"/var/log/v.log", LogTarget::File},
                                           TargetCase{"Syslog", LogTarget::File}));

TEST(LogTimeTest, IsRfc3339InUtcWithMilliseconds) {
  EXPECT_TRUE(std::regex_match(LogTime(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)"))) << LogTime();
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// In a child process of its own: the target and the writer stay set for the life of a process.
TEST(LogFileDeathTest, StatusMessagesGoToTheFileAsOneLineEachAndStayOnStandardError) {
  std::string path = ::testing::TempDir() + "log_test_" + std::to_string(::getpid()) + ".log";
  std::remove(path.c_str());
  EXPECT_EXIT(
      {
        options = Options{};
        options.mono = false;  // the file gets the text without colours all the same
        if (OpenLog(LogTarget::File, path, false)) std::_Exit(9);
        StartLogWriter();
        CheckError(MakeError("dial tcp 127.0.0.1:9: connection refused"), false, -1, false,
                   "Failed to dial to backend server: %s.", {"<:1 -> 127.0.0.1:9>"});
        QueueLogLine(LogLevel::Info, "event=end");
        OutputError(true, 7, false, "Done.");
      },
      ::testing::ExitedWithCode(7), "Failed to dial");
  EXPECT_EQ(readFile(path),
            "WARNING: Failed to dial to backend server: <:1 -> 127.0.0.1:9>. Error: dial tcp 127.0.0.1:9: connection "
            "refused.\nevent=end\nABORTED: Done.\n");
  std::remove(path.c_str());
}

// The reopen after a rotation makes the new file through the directory kept open at the start,
// not by the path: it works for a process that may no longer open by path, and here the path
// no longer leads there at all (the directory was renamed).
TEST(LogFileDeathTest, AReopenGoesThroughTheDirectoryKeptOpen) {
  std::string base = ::testing::TempDir() + "log_dir_test_" + std::to_string(::getpid());
  std::string moved = base + ".moved";
  ASSERT_EQ(::mkdir(base.c_str(), 0700), 0);
  EXPECT_EXIT(
      {
        options = Options{};
        if (OpenLog(LogTarget::File, base + "/x.log", false)) std::_Exit(9);
        StartLogWriter();
        QueueLogLine(LogLevel::Info, "before");
        FlushLog();
        if (std::rename(base.c_str(), moved.c_str()) != 0) std::_Exit(10);
        if (std::rename((moved + "/x.log").c_str(), (moved + "/x.log.1").c_str()) != 0) std::_Exit(11);
        ReopenLog();
        QueueLogLine(LogLevel::Info, "after");
        FlushLog();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(readFile(moved + "/x.log.1"), "before\n");
  EXPECT_EQ(readFile(moved + "/x.log"), "after\n");
  std::remove((moved + "/x.log").c_str());
  std::remove((moved + "/x.log.1").c_str());
  ::rmdir(moved.c_str());
}

TEST(LogFileTest, AFileThatCannotBeOpenedIsAnError) {
  Error err = OpenLog(LogTarget::File, "/nonexistent-dir/x.log", false);
  ASSERT_TRUE(err);
  EXPECT_NE(err.text.find("/nonexistent-dir/x.log"), std::string::npos);
  EXPECT_FALSE(LogElsewhere());
}

}  // namespace
}  // namespace veltrane
