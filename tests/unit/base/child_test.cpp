// Unit tests of the rule every child starts under: the signal mask, the dispositions and the
// open descriptors of a child from each launcher, whatever the parent blocked, ignored or leaked.
#include "base/child.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/fd.h"
#include "base/process.h"
#include "emulation.h"
#include "param_names.h"
#include "startup/daemon_spawn.h"
#include "test_support.h"

extern char** environ;

namespace veltrane {
namespace {

// The child's report about itself: the start report's channel when it was given one, the
// descriptors the shell holds, then its blocked and ignored signals, read by the program the
// shell becomes (a shell that starts a command blocks every signal for a moment).
constexpr const char* kReportScript =
    "exec >\"$1\"; echo \"${VELTRANE_START_REPORT_FD:--1}\"; ls /proc/$$/fd; echo end; "
    "exec grep -E '^Sig(Blk|Ign):' /proc/self/status";

// The ignored signals as /proc shows them, leaving out the C library's own signals below
// SIGRTMIN: posix_spawn sets those to "ignore" in the child whatever it is asked, and no
// program may use them.
std::string withoutLibrarySignals(const std::string& hexMask) {
  unsigned long long mask = std::stoull(hexMask, nullptr, 16);
  for (int sig = 32; sig < SIGRTMIN; ++sig) mask &= ~(1ULL << (sig - 1));
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", mask);
  return text;
}

// A launcher starts /bin/sh with the script and the report's path and waits for it to end.
using Launcher = std::function<void(const std::vector<std::string>& argv)>;

std::vector<char*> pointers(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const std::string& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

struct LauncherCase {
  std::string_view name;
  Launcher launch;
  bool keepsChannel;  // the daemon copy keeps its start report's channel open
};

void PrintTo(const LauncherCase& c, std::ostream* os) { *os << c.name; }

const LauncherCase kLaunchers[] = {
    {"RunCapture",
     [](const std::vector<std::string>& argv) {
       Error err = RunCapture("/bin/sh", argv).err;
       EXPECT_FALSE(err) << err.text;
     },
     false},
    // The pass phrase prompt's stty runs this way: our standard descriptors, nothing redirected.
    {"ChildSpawn",
     [](const std::vector<std::string>& argv) {
       ChildSpawn child;
       pid_t pid = -1;
       auto args = pointers(argv);
       ASSERT_EQ(child.start(pid, "/bin/sh", args.data(), environ), 0);
       int status = -1;
       ASSERT_EQ(WaitChild(pid, &status), pid);
       EXPECT_EQ(status, 0);
     },
     false},
    {"SpawnDaemon",
     [](const std::vector<std::string>& argv) {
       const passwd* me = ::getpwuid(::getuid());
       ASSERT_NE(me, nullptr);
       auto [child, err] = SpawnDaemon("/bin/sh", argv, me->pw_name,
                                       {static_cast<std::uint32_t>(::getuid()), static_cast<std::uint32_t>(::getgid())});
       ASSERT_FALSE(err) << err.text;
       FdOwner channel(child.reportFd);
       int status = -1;
       ASSERT_EQ(WaitChild(child.pid, &status), child.pid);
       EXPECT_EQ(status, 0);
     },
     true},
};

// Blocks SIGUSR1, ignores SIGUSR2 and leaves a descriptor open without close-on-exec for the
// life of the test, as a caller of a launcher might.
class ChildRuleTest : public ::testing::TestWithParam<LauncherCase> {
 protected:
  void SetUp() override {
    if (UnderEmulation()) GTEST_SKIP() << "the emulator holds signals and descriptors of its own";
#if !defined(__linux__)
    GTEST_SKIP() << "the child reads its state from Linux's /proc";
#endif
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr1, &oldMask_), 0);
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGUSR2, &ign, &oldUsr2_), 0);
    int fd = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
    ASSERT_GE(fd, 0);
    leaked_.reset(::fcntl(fd, F_DUPFD, 57));
    ::close(fd);
    ASSERT_GE(leaked_.get(), 57);
    ASSERT_FALSE(scratch_.path().empty());
  }
  void TearDown() override {
    if (IsSkipped()) return;
    ::pthread_sigmask(SIG_SETMASK, &oldMask_, nullptr);
    ::sigaction(SIGUSR2, &oldUsr2_, nullptr);
  }

  sigset_t oldMask_{};
  struct sigaction oldUsr2_ {};
  FdOwner leaked_;
  ScratchDir scratch_{"child"};
};

TEST_P(ChildRuleTest, ChildGetsDefaultSignalsAndOnlyItsStandardDescriptors) {
  const std::string report = scratch_.path() + "/report";
  GetParam().launch({"sh", "-c", kReportScript, "sh", report});

  std::istringstream lines(FileText(report));
  int channel = -1;
  lines >> channel;
  std::set<int> fds;
  std::string word;
  while (lines >> word && word != "end") fds.insert(std::stoi(word));
  std::string blocked, ignored;
  lines >> word >> blocked >> word >> ignored;
  EXPECT_EQ(blocked, "0000000000000000") << "the child's signal mask";
  ASSERT_FALSE(ignored.empty());
  EXPECT_EQ(withoutLibrarySignals(ignored), "0000000000000000") << "the child's ignored signals: " << ignored;
  std::set<int> want{0, 1, 2};
  if (GetParam().keepsChannel) {
    EXPECT_GE(channel, 3);
    want.insert(channel);
  }
  EXPECT_EQ(fds, want) << "the child's open descriptors";
}

INSTANTIATE_TEST_SUITE_P(Launchers, ChildRuleTest, ::testing::ValuesIn(kLaunchers), PrintedName{});

}  // namespace
}  // namespace veltrane
