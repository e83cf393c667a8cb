// Command search along PATH and running a command for its output.
#include "base/process.h"

#include <fcntl.h>
#if defined(__FreeBSD__)
#include <sys/param.h>  // __FreeBSD_version
#endif
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "base/path.h"
#include "base/text.h"
#include "base/verbs.h"

extern char** environ;

namespace veltrane {
namespace {

// 0 when path names a regular file with an execute bit, else the errno that says why not.
int executableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno;
  if (!S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) return EACCES;
  return 0;
}

// Closes a descriptor once, on every way out of a scope.
struct FdOwner {
  int fd = -1;
  FdOwner() = default;
  explicit FdOwner(int f) : fd(f) {}
  FdOwner(const FdOwner&) = delete;
  FdOwner& operator=(const FdOwner&) = delete;
  ~FdOwner() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// The spawn attributes and file actions, released together.
struct SpawnSetup {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attr{};
  bool actionsInit = false;
  bool attrInit = false;
  SpawnSetup() = default;
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    if (actionsInit) posix_spawn_file_actions_destroy(&actions);
    if (attrInit) posix_spawnattr_destroy(&attr);
  }
};

// "30 s", or "500 ms" for a time-out that is not whole seconds.
std::string durationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

}  // namespace

std::string SignalText(int sig) {
  const char* text = ::strsignal(sig);
  return LowerFirstLetter(text != nullptr ? text : "signal " + std::to_string(sig));
}

LookPathResult LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    if (int e = executableFile(name); e != 0) return {{}, ErrnoError(e, "exec:", Quote(name)), false};
    return {name, {}, false};
  }
  const char* env = std::getenv("PATH");
  std::string_view list = env != nullptr ? env : "";
  if (!list.empty() && !name.empty()) {
    for (std::string_view dir : Split(list, ":")) {
      // An empty element stands for the working directory, as in the shell.
      std::string candidate = JoinPath(dir.empty() ? std::string_view(".") : dir, name);
      if (dir.empty() || dir == ".") candidate = "./" + name;
      if (executableFile(candidate) == 0) return {candidate, {}, false};
    }
  }
  Error err = MakeError("exec: " + Quote(name) + ": executable file not found in $PATH");
  err.errnum = ENOENT;
  return {{}, err, true};
}

Result<std::string> RunCapture(const std::string& path, const std::vector<std::string>& argv,
                               const RunLimits& limits) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {{}, ErrnoError(errno, "pipe")};
  FdOwner readEnd(fds[0]);
  FdOwner writeEnd(fds[1]);

  SpawnSetup setup;
  auto fail = [&](int rc) { return Result<std::string>{{}, ErrnoError(rc, "exec", path)}; };
  if (int rc = posix_spawn_file_actions_init(&setup.actions); rc != 0) return fail(rc);
  setup.actionsInit = true;
  if (int rc = posix_spawnattr_init(&setup.attr); rc != 0) return fail(rc);
  setup.attrInit = true;

  int rc = posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&setup.actions, writeEnd.fd, 1);
  if (rc == 0 && !limits.keepStandardError) {
    rc = posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
  }
#if (defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))) || \
    (defined(__FreeBSD_version) && __FreeBSD_version >= 1400000)
  // Descriptors opened elsewhere without close-on-exec must not leak into the command. Older
  // systems lack the call; every descriptor of ours is close-on-exec there too. The FreeBSD
  // side of the guard is not compiled on the Linux build machines.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
#endif
  if (rc != 0) return fail(rc);

  // The command gets default signal handling and an empty mask, whatever the caller blocked.
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  rc = posix_spawnattr_setsigmask(&setup.attr, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&setup.attr, &all);
  if (rc == 0) rc = posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (rc != 0) return fail(rc);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = 0;
  rc = posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attr, args.data(), environ);
  if (rc != 0) return fail(rc);
  writeEnd.reset();  // the child holds the only write end now, so EOF comes when it ends

  using Clock = std::chrono::steady_clock;
  const bool timed = limits.timeout.count() > 0;
  const Clock::time_point deadline = Clock::now() + limits.timeout;
  // Milliseconds left until the deadline, for poll(2); -1 without a time-out.
  auto remaining = [&]() -> int {
    if (!timed) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
  };

  std::string out;
  if (limits.outputLimit > 0) out.reserve(limits.outputLimit);
  Error readErr;
  bool timedOut = false;
  char buf[4096];
  for (;;) {
    if (timed) {
      pollfd pfd{readEnd.fd, POLLIN, 0};
      int left = remaining();
      int n = left == 0 ? 0 : ::poll(&pfd, 1, left);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        readErr = ErrnoError(errno, "poll", path);
        break;
      }
      if (n == 0) {
        timedOut = true;
        break;
      }
    }
    ssize_t n = ::read(readEnd.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      readErr = ErrnoError(errno, "read", path);
      break;
    }
    if (n == 0) break;
    std::size_t keep = static_cast<std::size_t>(n);
    if (limits.outputLimit > 0) keep = std::min(keep, limits.outputLimit - out.size());
    out.append(buf, keep);
  }
  WipeSecret(buf, sizeof buf);  // it may have held a pass phrase
  readEnd.reset();

  int status = 0;
  if (timedOut) ::kill(pid, SIGKILL);  // not reaped yet, so the pid is still the child's
  for (;;) {
    pid_t done = ::waitpid(pid, &status, timed && !timedOut ? WNOHANG : 0);
    if (done == pid) break;
    if (done < 0 && errno == EINTR) continue;
    if (done < 0) return {std::move(out), ErrnoError(errno, "wait", path)};
    // Still running with its output closed: look again until the deadline.
    int left = remaining();
    if (left == 0) {
      timedOut = true;
      ::kill(pid, SIGKILL);
    } else {
      ::poll(nullptr, 0, std::min(left, 10));
    }
  }
  if (timedOut) return {std::move(out), MakeError("timed out after " + durationText(limits.timeout))};
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    return {std::move(out), MakeError("exit status " + std::to_string(WEXITSTATUS(status)))};
  }
  if (WIFSIGNALED(status)) {
    return {std::move(out), MakeError("signal: " + SignalText(WTERMSIG(status)))};
  }
  if (readErr) return {std::move(out), readErr};
  return {std::move(out), {}};
}

}  // namespace veltrane
