// Unit tests of the start report: the copy's side of the channel and the starter's bounded wait.
#include "startup/start_report.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>

#include "test_support.h"

namespace veltrane {
namespace {

using namespace std::chrono_literals;
using Kind = StartOutcome::Kind;

// What a stand-in copy does with its end of the channel before it ends.
struct CopyCase {
  std::string_view name;
  std::string_view sends;  // bytes written, in order
  int then;                // >= 0: exit status; < 0: killed by that signal; 1000: waits forever
  Kind kind;
  int value;
  int reads;  // how often the starter's onRead ran
};

void PrintTo(const CopyCase& c, std::ostream* os) { *os << c.name; }

class AwaitDaemonStartTest : public ::testing::TestWithParam<CopyCase> {};

TEST_P(AwaitDaemonStartTest, EndsWithTheCopysOutcome) {
  const CopyCase& c = GetParam();
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  pid_t pid = ::fork();
  ASSERT_NE(pid, -1);
  if (pid == 0) {
    ::close(sv[0]);
    for (char b : c.sends) {
      if (::write(sv[1], &b, 1) != 1) ::_exit(99);
    }
    if (c.then == 1000) {
      for (;;) ::pause();
    }
    if (c.then < 0) ::kill(::getpid(), -c.then);
    ::_exit(c.then);
  }
  ::close(sv[1]);
  int reads = 0;
  StartOutcome out = AwaitDaemonStart(pid, sv[0], 300ms, [&] { ++reads; });
  EXPECT_EQ(out.kind, c.kind);
  EXPECT_EQ(out.value, c.value);
  EXPECT_EQ(reads, c.reads);
  EXPECT_EQ(::fcntl(sv[0], F_GETFD), -1) << "the starter's end is closed";

  if (c.kind == Kind::Serving) ::kill(pid, SIGKILL);  // a serving copy runs on; this one has done its part
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), c.kind == Kind::Exited || c.kind == Kind::Signaled ? -1 : pid)
      << "an ended copy is collected by the wait, a serving or stopped one is not";
  if (c.kind == Kind::TimedOut) {
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "a copy that never reports is stopped";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, AwaitDaemonStartTest,
    ::testing::Values(CopyCase{"ReadThenServing", "RS", 1000, Kind::Serving, 0, 1},
                      CopyCase{"ServingAlone", "S", 1000, Kind::Serving, 0, 1},
                      CopyCase{"ReadThenNoTunnel", "R", 4, Kind::Exited, 4, 1},
                      CopyCase{"EndsBeforeReading", "", 3, Kind::Exited, 3, 1},
                      CopyCase{"EndsWithZero", "R", 0, Kind::Exited, 0, 1},
                      CopyCase{"Killed", "R", -SIGKILL, Kind::Signaled, SIGKILL, 1},
                      CopyCase{"ReadThenSilent", "R", 1000, Kind::TimedOut, 0, 1},
                      CopyCase{"Silent", "", 1000, Kind::TimedOut, 0, 1}),
    [](const ::testing::TestParamInfo<CopyCase>& info) { return std::string(info.param.name); });

TEST(AwaitDaemonStartSignalTest, PassesTheOperatorsSignalOn) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  pid_t pid = ::fork();
  ASSERT_NE(pid, -1);
  if (pid == 0) {
    ::close(sv[0]);
    ::signal(SIGINT, SIG_DFL);
    for (;;) ::pause();
  }
  ::close(sv[1]);
  // The signal is raised before the wait and stays pending: the wait must see it all the same.
  // It is sent to this thread: threads that earlier tests left running must not take it.
  sigset_t intr, old;
  sigemptyset(&intr);
  sigaddset(&intr, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &intr, &old);
  ::pthread_kill(::pthread_self(), SIGINT);
  int reads = 0;
  StartOutcome out = AwaitDaemonStart(pid, sv[0], 10s, [&] { ++reads; });
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  EXPECT_EQ(out.kind, Kind::Interrupted);
  EXPECT_EQ(out.value, SIGINT);
  EXPECT_EQ(reads, 1);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT);
}

// The copy's side: only a socket named by the variable counts, and the variable goes.
struct ChannelCase {
  std::string_view name;
  std::string_view value;  // "#" stands for the socket's descriptor
  bool taken;
};

void PrintTo(const ChannelCase& c, std::ostream* os) { *os << c.name; }

class TakeStartReportTest : public ::testing::TestWithParam<ChannelCase> {};

TEST_P(TakeStartReportTest, TakesOnlyASocket) {
  const ChannelCase& c = GetParam();
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  std::string value(c.value);
  if (value == "#") value = std::to_string(sv[1]);
  if (value == "pipe") value = std::to_string(pipefd[1]);
  ScopedEnv env(kStartReportVariable, value.c_str());
  EXPECT_EQ(TakeStartReport(), c.taken);
  EXPECT_EQ(std::getenv(kStartReportVariable), nullptr);
  EXPECT_EQ(HasStartReport(), c.taken);
  ReportHandoffRead();
  ReportServing();
  EXPECT_FALSE(HasStartReport());
  char buf[4] = {};
  ::shutdown(sv[0], SHUT_WR);
  if (c.taken) {
    EXPECT_EQ(::fcntl(sv[1], F_GETFD), -1) << "the channel is closed after the last report";
    ASSERT_EQ(::read(sv[0], buf, sizeof buf), 2);
    EXPECT_EQ(std::string_view(buf, 2), "RS");
    EXPECT_EQ(::read(sv[0], buf, sizeof buf), 0);
  } else {
    ::close(sv[1]);
    EXPECT_EQ(::read(sv[0], buf, sizeof buf), 0) << "nothing is written to what is not the channel";
  }
  ::close(sv[0]);
  ::close(pipefd[0]);
  ::close(pipefd[1]);
}

INSTANTIATE_TEST_SUITE_P(Values, TakeStartReportTest,
                         ::testing::Values(ChannelCase{"Socket", "#", true}, ChannelCase{"Pipe", "pipe", false},
                                           ChannelCase{"StandardError", "2", false},
                                           ChannelCase{"NotANumber", "3x", false}, ChannelCase{"Empty", "", false},
                                           ChannelCase{"Closed", "999999", false}),
                         [](const ::testing::TestParamInfo<ChannelCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace veltrane
