// The start report between the starting process and its daemon copy: a socket pair, one byte
// per step from the copy, and the starter's bounded wait for it.
#include "startup/start_report.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <string_view>

#include "base/fd.h"
#include "base/text.h"

namespace veltrane {
namespace {

int reportFd = -1;

// Writes one byte; a starter that is gone costs nothing (no SIGPIPE: the copy has not
// ignored it yet when it reports the read hand-off file).
void sendByte(char b) {
  if (reportFd < 0) return;
  while (::send(reportFd, &b, 1, MSG_NOSIGNAL) == -1 && errno == EINTR) {
  }
}

volatile sig_atomic_t caught = 0;
extern "C" void noteSignal(int sig) { caught = sig; }

constexpr int kPassedOn[] = {SIGINT, SIGTERM, SIGQUIT};

// The starter's signal handling while it waits, put back as it was on every way out.
class WaitSignals {
 public:
  WaitSignals() {
    struct sigaction note {};
    note.sa_handler = noteSignal;
    ::sigemptyset(&note.sa_mask);
    sigset_t block;
    ::sigemptyset(&block);
    for (std::size_t i = 0; i < std::size(kPassedOn); ++i) {
      ::sigaddset(&block, kPassedOn[i]);
      ::sigaction(kPassedOn[i], &note, &old_[i]);
    }
    // The terminal's hang-up must not end the starter before it has removed the hand-off file.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGHUP, &ignore, &oldHup_);
    ::sigprocmask(SIG_BLOCK, &block, &oldMask_);
    waitMask_ = oldMask_;
    for (int sig : kPassedOn) ::sigdelset(&waitMask_, sig);
  }
  WaitSignals(const WaitSignals&) = delete;
  WaitSignals& operator=(const WaitSignals&) = delete;
  ~WaitSignals() {
    for (std::size_t i = 0; i < std::size(kPassedOn); ++i) ::sigaction(kPassedOn[i], &old_[i], nullptr);
    ::sigaction(SIGHUP, &oldHup_, nullptr);
    ::sigprocmask(SIG_SETMASK, &oldMask_, nullptr);
  }
  // The mask during a wait: the passed-on signals get through only there, so none is missed
  // between a check and the wait.
  const sigset_t* waitMask() const { return &waitMask_; }

 private:
  struct sigaction old_[std::size(kPassedOn)] {};
  struct sigaction oldHup_ {};
  sigset_t oldMask_{};
  sigset_t waitMask_{};
};

using Clock = std::chrono::steady_clock;

timespec until(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
  if (left.count() < 0) left = std::chrono::nanoseconds{0};
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(left.count() / 1'000'000'000);
  ts.tv_nsec = static_cast<long>(left.count() % 1'000'000'000);
  return ts;
}

StartOutcome ended(int status) {
  if (WIFSIGNALED(status)) return {StartOutcome::Kind::Signaled, WTERMSIG(status)};
  return {StartOutcome::Kind::Exited, WEXITSTATUS(status)};
}

}  // namespace

bool TakeStartReport() {
  const char* value = std::getenv(kStartReportVariable);
  if (value == nullptr) return false;
  std::string_view text(value);
  Decimal number = ParseDecimal(text, 999'999'999);
  bool digits = number && text.size() < 10;
  int fd = static_cast<int>(number.value);
  ::unsetenv(kStartReportVariable);
  // Only a socket the starter left open counts: a stray value names nothing of ours.
  struct stat st {};
  if (!digits || fd < 3 || ::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  reportFd = fd;
  return true;
}

bool HasStartReport() { return reportFd >= 0; }

void ReportHandoffRead() { sendByte(kReportHandoffRead); }

void ReportServing() {
  if (reportFd < 0) return;
  sendByte(kReportServing);
  ::close(reportFd);
  reportFd = -1;
}

StartOutcome AwaitDaemonStart(pid_t pid, int fd, std::chrono::milliseconds limit,
                              const std::function<void()>& onRead) {
  const Clock::time_point deadline = Clock::now() + limit;
  bool read = false;
  auto handoffRead = [&] {
    if (!read) onRead();
    read = true;
  };
  auto finish = [&](StartOutcome outcome) {
    ::close(fd);
    return outcome;
  };
  auto stopCopy = [&] {
    ::kill(pid, SIGTERM);
    handoffRead();
    return finish({StartOutcome::Kind::TimedOut, 0});
  };

  WaitSignals signals;
  caught = 0;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    timespec ts = until(deadline);
    int n = ::ppoll(&p, 1, &ts, signals.waitMask());
    if (n == -1 && errno != EINTR) return stopCopy();
    if (caught != 0) {
      int sig = caught;
      ::kill(pid, sig);
      handoffRead();
      return finish({StartOutcome::Kind::Interrupted, sig});
    }
    if (n == 0) return stopCopy();
    if (n < 0) continue;

    char buf[16];
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      got = 0;  // a broken channel is a copy that is gone
    }
    if (got == 0) break;
    for (ssize_t i = 0; i < got; ++i) {
      if (buf[i] == kReportHandoffRead) handoffRead();
      if (buf[i] == kReportServing) {
        handoffRead();
        return finish({StartOutcome::Kind::Serving, 0});
      }
    }
  }

  // The channel closed without a word of serving: the copy has ended, or is about to.
  handoffRead();
  for (;;) {
    int status = 0;
    pid_t r = WaitChild(pid, &status, WNOHANG);
    if (r == pid) return finish(ended(status));
    if (r == -1) return finish({StartOutcome::Kind::Exited, 4});
    if (Clock::now() >= deadline) return stopCopy();
    timespec pause{0, 5'000'000};
    ::nanosleep(&pause, nullptr);
  }
}

}  // namespace veltrane
