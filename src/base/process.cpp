// Command search along PATH and running a command for its output.
#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "base/child.h"
#include "base/fd.h"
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

  ChildSpawn child;
  child.openOnto(0, "/dev/null", O_RDONLY);
  child.dupOnto(writeEnd.get(), 1);
  if (!limits.keepStandardError) child.openOnto(2, "/dev/null", O_WRONLY);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = 0;
  if (int rc = child.start(pid, path, args.data(), environ); rc != 0) return {{}, ErrnoError(rc, "exec", path)};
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
      pollfd pfd{readEnd.get(), POLLIN, 0};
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
    ssize_t n = ReadSome(readEnd.get(), buf, sizeof buf);
    if (n < 0) {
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
    pid_t done = WaitChild(pid, &status, timed && !timedOut ? WNOHANG : 0);
    if (done == pid) break;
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
