// Starting the daemon copy: fork, a new session, the change of ids and descriptors in the
// child, exec.
#include "startup/daemon_spawn.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#ifdef __linux__
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif

#include <cerrno>
#include <cstring>

#include "base/child.h"
#include "base/fd.h"
#include "startup/control_socket.h"
#include "startup/start_report.h"

extern char** environ;

namespace veltrane {
namespace {

// What the child tells the parent when it cannot become the daemon copy.
enum class Stage : int { Groups = 1, Gid, Uid, Exec, Session, Stdin };

struct ChildFailure {
  Stage stage;
  int errnum;
};

// The supplementary groups of the run-as user, as initgroups would set them. Computed in
// the parent: the group database is not safe to touch between fork and exec. When the
// database cannot tell, the run-as group alone is the safe choice.
std::vector<gid_t> runAsGroups(const std::string& user, gid_t gid) {
  int count = 64;
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    int n = count;
    if (::getgrouplist(user.c_str(), gid, groups.data(), &n) != -1) {
      groups.resize(static_cast<std::size_t>(n));
      return groups;
    }
    count = n > count ? n : count * 2;
  }
  return {gid};
}

[[noreturn]] void childFail(int fd, Stage stage) {
  ChildFailure f{stage, errno};
  (void)WriteAll(fd, &f, sizeof f);  // nothing more to do if the parent is gone
  ::_exit(127);
}

#ifdef __linux__
constexpr unsigned kKept = (1U << CAP_NET_BIND_SERVICE) | (1U << CAP_SETPCAP);

// Before the change of user, while the starter's privileges last: the bounding set shrinks to
// what the copy may keep (nothing unless a listener needs a privileged port), and when it
// keeps something, its permitted capabilities survive the change of user.
void limitCapabilities(bool root, bool bind) {
  if (!root) return;
  for (unsigned long cap = 0; cap < 64; ++cap) {
    if (bind && cap < 32 && (kKept & (1U << cap)) != 0) continue;
    ::prctl(PR_CAPBSET_DROP, cap, 0L, 0L, 0L);  // past the system's last capability: EINVAL
  }
  if (bind) ::prctl(PR_SET_KEEPCAPS, 1L, 0L, 0L, 0L);
}

// After the change of user: a copy whose listener needs a privileged port (such as 443)
// keeps the right to bind it, as an ambient capability that survives the exec, and the
// right to shrink its bounding set, which it uses once when it gives up both as soon as
// every listener has been tried. Where the system refuses (a container without the
// capability), the copy simply runs without them.
void keepBindCapability(bool root, bool bind, uid_t uid) {
  if (!root || !bind || uid == 0) return;
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  data[0].permitted = data[0].effective = data[0].inheritable = kKept;
  if (::syscall(SYS_capset, &header, data) == 0) {
    for (unsigned long cap : {CAP_NET_BIND_SERVICE, CAP_SETPCAP}) {
      ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, cap, 0L, 0L);
    }
  }
}
#else
// Elsewhere a port below 1024 needs the system's own setting (for instance mac_portacl(4)).
void limitCapabilities(bool, bool) {}
void keepBindCapability(bool, bool, uid_t) {}
#endif

[[noreturn]] void runChild(int reportFd, int channel, int control, const char* path, char* const* argv, char* const* envp,
                           bool setGroups, const std::vector<gid_t>& groups, UserIds ids, bool bind) {
  // Out of the starter's session and away from its terminal before anything else, while every
  // signal is still blocked: a hang-up of that terminal no longer reaches the new program, and
  // it reads nothing from there. One that came since the fork is pending; ignoring SIGHUP for a
  // moment discards it. Output and errors still go where the starter's go, so the operator
  // sees the copy's messages.
  if (::setsid() == -1) childFail(reportFd, Stage::Session);
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  ::sigemptyset(&ign.sa_mask);
  ::sigaction(SIGHUP, &ign, nullptr);
  int null = ::open("/dev/null", O_RDONLY);
  if (null == -1) childFail(reportFd, Stage::Stdin);
  if (null != 0) {
    if (::dup2(null, 0) == -1) childFail(reportFd, Stage::Stdin);
    ::close(null);
  }

  // Handlers and ignored signals of the starter are not the daemon copy's business; the
  // signals stay blocked until the dispositions are back to their defaults.
  ResetSignalsInChild();

  // setGroups is set exactly when the starter runs as root. setgid and setuid change the
  // real, effective and saved ids together when the caller has the privilege, and refuse any
  // change of ids otherwise: the POSIX calls do what is needed on every system. setgroups
  // takes an int count on FreeBSD and a size_t on Linux.
  if (setGroups && ::setgroups(static_cast<int>(groups.size()), groups.data()) == -1) {
    childFail(reportFd, Stage::Groups);
  }
  if (::setgid(ids.gid) == -1) childFail(reportFd, Stage::Gid);
  if (ids.uid != 0) limitCapabilities(setGroups, bind);
  if (::setuid(ids.uid) == -1) childFail(reportFd, Stage::Uid);
  keepBindCapability(setGroups, bind, ids.uid);
  // Only 0, 1, 2 and the start report's channel reach the new program; the failure pipe
  // closes at the exec, which tells the parent that it succeeded.
  KeepOnlyStandardDescriptors(channel, reportFd, control);
  ::execve(path, argv, envp);
  childFail(reportFd, Stage::Exec);
}

Error stageError(const ChildFailure& f, const std::string& path) {
  switch (f.stage) {
    case Stage::Groups:
      return ErrnoError(f.errnum, "setgroups");
    case Stage::Gid:
      return ErrnoError(f.errnum, "setgid");
    case Stage::Uid:
      return ErrnoError(f.errnum, "setuid");
    case Stage::Session:
      return ErrnoError(f.errnum, "setsid");
    case Stage::Stdin:
      return ErrnoError(f.errnum, "open", "/dev/null");
    case Stage::Exec:
      break;
  }
  return ErrnoError(f.errnum, "fork/exec", path);
}

}  // namespace

Result<DaemonChild> SpawnDaemon(const std::string& path, const std::vector<std::string>& argv,
                                const std::string& user, UserIds ids, bool bindPrivilege, int controlFd) {
  // Everything the child needs is built here: between fork and exec nothing may allocate.
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  bool setGroups = ::geteuid() == 0;
  std::vector<gid_t> groups;
  if (setGroups) groups = runAsGroups(user, ids.gid);

  // The start report's channel: a socket pair, so that a copy whose starter is gone gets an
  // error from its report instead of SIGPIPE.
  int channel[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) == -1) {
    return {{}, ErrnoError(errno, "socketpair")};
  }
  std::string channelVar = std::string(kStartReportVariable) + "=" + std::to_string(channel[1]);
  std::string controlVar = std::string(kControlSocketVariable) + "=" + std::to_string(controlFd);
  std::vector<char*> envp;
  const std::string prefix = std::string(kStartReportVariable) + "=";
  const std::string controlPrefix = std::string(kControlSocketVariable) + "=";
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (std::strncmp(*e, prefix.c_str(), prefix.size()) != 0 &&
        std::strncmp(*e, controlPrefix.c_str(), controlPrefix.size()) != 0) {
      envp.push_back(*e);
    }
  }
  envp.push_back(channelVar.data());
  if (controlFd >= 0) envp.push_back(controlVar.data());
  envp.push_back(nullptr);
  auto closeChannel = [&] {
    ::close(channel[0]);
    ::close(channel[1]);
  };

  int report[2];
  if (::pipe2(report, O_CLOEXEC) == -1) {
    int e = errno;
    closeChannel();
    return {{}, ErrnoError(e, "pipe")};
  }

  // No handler of ours may run in the child before its dispositions are reset.
  sigset_t all, old;
  ::sigfillset(&all);
  ::sigprocmask(SIG_SETMASK, &all, &old);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    ::close(channel[0]);
    runChild(report[1], channel[1], controlFd, path.c_str(), args.data(), envp.data(), setGroups, groups, ids, bindPrivilege);
  }
  int forkErr = errno;
  ::sigprocmask(SIG_SETMASK, &old, nullptr);
  ::close(report[1]);
  ::close(channel[1]);
  if (pid == -1) {
    ::close(report[0]);
    ::close(channel[0]);
    return {{}, ErrnoError(forkErr, "fork/exec", path)};
  }

  // The pipe closes without a word when the exec succeeds.
  ChildFailure failure{};
  std::size_t got = 0;
  (void)ReadFull(report[0], &failure, sizeof failure, got);  // a failed read is a short report
  ::close(report[0]);
  if (got == 0) return {{pid, channel[0]}, {}};
  ::close(channel[0]);
  // The child ended itself; collect it so that no zombie stays behind.
  int status = 0;
  (void)WaitChild(pid, &status);  // only the reaping matters; the report says why it ended
  if (got < sizeof failure) return {{}, MakeError("fork/exec " + path + ": child ended without a report")};
  return {{}, stageError(failure, path)};
}

}  // namespace veltrane
