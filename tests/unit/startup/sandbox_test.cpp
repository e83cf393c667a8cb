// Unit tests of what the process gives up: the bind-privilege decision, core dumps and
// tracing, and the sandbox applied to a child process.
#include "startup/sandbox.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include <cerrno>
#include <fstream>
#include <vector>

#include "emulation.h"

// Checks the bind-privilege decision against a rule worked out from the system's own port setting,
// then checks what the process gives up. ProtectSecrets and Confinement change the process that
// calls them, so those tests run in death test children and read the result from the exit status
// or the killing signal. A confined child builds the Confinement, confines its thread and finishes
// before it tries the forbidden act. The environment declared here is passed to execve.
extern char** environ;

namespace veltrane {
namespace {

int systemUnprivilegedPortStart() {
  std::ifstream in("/proc/sys/net/ipv4/ip_unprivileged_port_start");
  int port = 1024;
  // A failed read can leave 0 in the variable, so the usual 1024 is set again.
  if (!(in >> port)) port = 1024;
  return port;
}

struct BindCase {
  const char* name;
  std::vector<std::int32_t> ports;  // one tunnel per port
};

void PrintTo(const BindCase& c, std::ostream* os) { *os << c.name; }

class NeedsBindPrivilegeTest : public ::testing::TestWithParam<BindCase> {};

TEST_P(NeedsBindPrivilegeTest, OnlyForAPrivilegedListenPort) {
  Config cfg;
  // An absent list and an empty one are different states; the list must exist before tunnels can
  // be added through it.
  cfg.Tunnels = std::vector<Tunnel>{};
  bool expected = false;
  int first = systemUnprivilegedPortStart();  // 1024 unless the system was told otherwise
  for (std::int32_t p : GetParam().ports) {
    Tunnel t;
    t.Listen.Port = p;
    cfg.Tunnels->push_back(t);
    // One low port is enough: with a start of 1024, the ports 8080, 9090 and 80 need the privilege
    // because of 80. Port 0 and values outside 1 to 65535 do not count.
    expected = expected || (p > 0 && p < first && p <= 65535);
  }
  EXPECT_EQ(NeedsBindPrivilege(cfg), expected);
}

INSTANTIATE_TEST_SUITE_P(Ports, NeedsBindPrivilegeTest,
                         ::testing::Values(BindCase{"none", {}}, BindCase{"high", {8443}},
                                           BindCase{"https", {443}}, BindCase{"last_low", {1023}},
                                           BindCase{"first_high", {1024}}, BindCase{"any", {0}},
                                           BindCase{"one_of_many", {8080, 9090, 80}},
                                           BindCase{"out_of_range", {-443, 70000}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(NeedsBindPrivilegeTest, AbsentTunnelList) { EXPECT_FALSE(NeedsBindPrivilege(Config{})); }

#if defined(__linux__)
// The hard core limit must be 0 as well as the soft one, since a process may raise its soft limit
// up to the hard one.
TEST(ProtectSecretsTest, NoDumpNoCore) {
  UseThreadsafeDeathTests();
  EXPECT_EXIT(
      {
        ProtectSecrets();
        rlimit core{};
        bool ok = ::prctl(PR_GET_DUMPABLE, 0L, 0L, 0L, 0L) == 0 && ::getrlimit(RLIMIT_CORE, &core) == 0 &&
                  core.rlim_cur == 0 && core.rlim_max == 0;
        ::_exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// A child that confines itself as the serving process does, then tries act.
void confinedChild(void (*act)()) {
  Confinement confinement(false, true);
  confinement.ConfineThread();
  confinement.Finish();
  // The act has to end the process itself; if it returned, the death test would fail.
  act();
}

class ConfinementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!SandboxBuilt()) GTEST_SKIP() << "this build does not sandbox itself";
    if (UnderEmulation()) GTEST_SKIP() << "the emulator would run under the filter itself";
    UseThreadsafeDeathTests();
  }
};

TEST_F(ConfinementTest, ResolverFilesOpenOthersRefused) {
  EXPECT_EXIT(confinedChild([] {
                int hosts = ::open("/etc/hosts", O_RDONLY | O_CLOEXEC);
                int passwd = ::open("/etc/passwd", O_RDONLY | O_CLOEXEC);
                // Read at once, before another call can change errno. It means something only when
                // the open failed.
                int refused = errno;
                // A kernel without Landlock leaves files open: only the filter is tested then.
                bool landlock = passwd < 0;
                ::_exit(hosts >= 0 && (!landlock || refused == EACCES) ? 0 : 1);
              }),
              ::testing::ExitedWithCode(0), "");
}

// A filter that lets the call through shows up as a failure: /bin/true would exit normally, and a
// mere error return would reach the exit with 1.
TEST_F(ConfinementTest, ExecKillsTheProcess) {
  EXPECT_EXIT(confinedChild([] {
                char arg0[] = "/bin/true";
                char* argv[] = {arg0, nullptr};
                ::execve(arg0, argv, environ);
                ::_exit(1);
              }),
              ::testing::KilledBySignal(SIGSYS), "");
}

TEST_F(ConfinementTest, ForkKillsTheProcess) {
  EXPECT_EXIT(confinedChild([] {
                // If fork were allowed, the new process would leave at once and its parent would
                // exit with 1, so the test fails without leaving a process behind.
                if (::fork() == 0) ::_exit(0);
                ::_exit(1);
              }),
              ::testing::KilledBySignal(SIGSYS), "");
}

// Turning dumps back on must kill the process, not just return an error.
TEST_F(ConfinementTest, DumpableStaysOff) {
  EXPECT_EXIT(confinedChild([] {
                ::prctl(PR_SET_DUMPABLE, 1L, 0L, 0L, 0L);
                ::_exit(1);
              }),
              ::testing::KilledBySignal(SIGSYS), "");
}
#endif

}  // namespace
}  // namespace veltrane
