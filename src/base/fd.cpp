// Descriptor ownership and the EINTR loops of reads, writes and waits for children.
#include "base/fd.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace veltrane {

void FdOwner::reset(int fd) {
  // Any negative value means nothing is held. Passing the number already held would close it and
  // then keep it.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int WriteAll(int fd, const void* data, std::size_t len) {
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    ssize_t n = ::write(fd, p, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // After a short write of 4 bytes out of 10, the next round starts at offset 4 with 6 left.
    p += n;
    len -= static_cast<std::size_t>(n);
  }
  return 0;
}

int ReadFull(int fd, void* buf, std::size_t len, std::size_t& got) {
  char* p = static_cast<char*>(buf);
  got = 0;
  while (got < len) {
    ssize_t n = ReadSome(fd, p + got, len - got);
    if (n < 0) return errno;
    // An early end also returns 0, so only got < len tells the caller that the input was short.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return 0;
}

ssize_t ReadSome(int fd, void* buf, std::size_t len) {
  for (;;) {
    ssize_t n = ::read(fd, buf, len);
    if (n >= 0 || errno != EINTR) return n;
  }
}

pid_t WaitChild(pid_t pid, int* status, int options) {
  for (;;) {
    pid_t r = ::waitpid(pid, status, options);
    // With WNOHANG, 0 (no child has changed state yet) is returned at once, not retried.
    if (r >= 0 || errno != EINTR) return r;
  }
}

}  // namespace veltrane
