// Descriptors: their owner, whole reads and writes, and the wait for a child, each with its EINTR loop.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string_view>

namespace veltrane {

// Owns one descriptor and closes it once, on every way out of a scope.
class FdOwner {
 public:
  FdOwner() = default;
  explicit FdOwner(int fd) : fd_(fd) {}
  FdOwner(FdOwner&& other) noexcept : fd_(other.release()) {}
  FdOwner& operator=(FdOwner&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  FdOwner(const FdOwner&) = delete;
  FdOwner& operator=(const FdOwner&) = delete;
  ~FdOwner() { reset(); }

  int get() const { return fd_; }
  // Gives the descriptor up without closing it.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor held, if any, and holds fd instead.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Writes all len bytes, going on after short writes and EINTR. Returns 0, or the errno of the
// write that failed. Allocates nothing, so it may run between fork and exec.
int WriteAll(int fd, const void* data, std::size_t len);
inline int WriteAll(int fd, std::string_view text) { return WriteAll(fd, text.data(), text.size()); }

// Reads until len bytes came or the input ended, going on after EINTR; got counts the bytes
// that came, on failure too. Returns 0, or the errno of the read that failed. Allocates
// nothing, so it may run between fork and exec.
int ReadFull(int fd, void* buf, std::size_t len, std::size_t& got);

// One read(2) that goes on after EINTR: the bytes read, 0 at the end, -1 with errno set.
ssize_t ReadSome(int fd, void* buf, std::size_t len);

// waitpid(2) that goes on after EINTR: its result, -1 with errno set on failure.
pid_t WaitChild(pid_t pid, int* status, int options = 0);

}  // namespace veltrane
