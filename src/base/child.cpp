// The one rule for the signals and descriptors of the children we start, for posix_spawn and fork.
#include "base/child.h"

#if defined(__FreeBSD__)
#include <sys/param.h>  // __FreeBSD_version
#endif
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace veltrane {

ChildSpawn::ChildSpawn() {
  err_ = posix_spawn_file_actions_init(&actions_);
  actionsReady_ = err_ == 0;
  if (err_ == 0) err_ = posix_spawnattr_init(&attr_);
  attrReady_ = actionsReady_ && err_ == 0;
  // Default handling and an empty mask for every signal, whatever the caller blocked or ignored.
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  if (err_ == 0) err_ = posix_spawnattr_setsigmask(&attr_, &none);
  if (err_ == 0) err_ = posix_spawnattr_setsigdefault(&attr_, &all);
  if (err_ == 0) err_ = posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

ChildSpawn::~ChildSpawn() {
  if (actionsReady_) posix_spawn_file_actions_destroy(&actions_);
  if (attrReady_) posix_spawnattr_destroy(&attr_);
}

void ChildSpawn::openOnto(int target, const char* path, int flags) {
  if (err_ == 0) err_ = posix_spawn_file_actions_addopen(&actions_, target, path, flags, 0);
}

void ChildSpawn::dupOnto(int fd, int target) {
  if (err_ == 0) err_ = posix_spawn_file_actions_adddup2(&actions_, fd, target);
}

int ChildSpawn::start(pid_t& pid, const std::string& path, char* const argv[], char* const envp[]) {
#if (defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))) || \
    (defined(__FreeBSD_version) && __FreeBSD_version >= 1400000)
  // Descriptors opened elsewhere without close-on-exec must not leak into the command. Older
  // systems lack the call; every descriptor of ours is close-on-exec there too. The FreeBSD
  // side of the guard is not compiled on the Linux build machines.
  if (err_ == 0) err_ = posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
#endif
  if (err_ != 0) return err_;
  return posix_spawn(&pid, path.c_str(), &actions_, &attr_, argv, envp);
}

void ResetSignalsInChild() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t empty;
  ::sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);
}

void KeepOnlyStandardDescriptors(int keep, int closeAtExec, int alsoKeep) {
  // Marking them all close-on-exec in one call where the system can; otherwise each is closed.
  bool marked = false;
#if defined(CLOSE_RANGE_CLOEXEC)
  marked = ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0;
#endif
  if (!marked) {
    rlimit lim{};
    long top = 65536;
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY &&
        lim.rlim_cur < static_cast<rlim_t>(INT_MAX)) {
      top = static_cast<long>(lim.rlim_cur);
    }
    for (long fd = 3; fd < top; ++fd) {
      if (fd != keep && fd != closeAtExec && fd != alsoKeep) ::close(static_cast<int>(fd));
    }
  }
  if (keep >= 0) ::fcntl(keep, F_SETFD, 0);
  if (alsoKeep >= 0) ::fcntl(alsoKeep, F_SETFD, 0);
}

}  // namespace veltrane
