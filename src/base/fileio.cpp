// File status and whole-file reads.
#include "base/fileio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace veltrane {

Result<FileStatus> StatPath(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {{}, ErrnoError(errno, "stat", path)};
  return {{S_ISDIR(st.st_mode), S_ISCHR(st.st_mode), !S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)}, {}};
}

Result<std::string> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {{}, ErrnoError(errno, "open", path)};
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return {std::move(data), ErrnoError(e, "read", path)};
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return {std::move(data), {}};
}

Result<std::string> ReadRegularFile(const std::string& path, std::size_t limit) {
  // O_NONBLOCK: opening a FIFO would wait for a writer; the descriptor's own status then
  // decides, so a file swapped after an earlier stat is judged as what was opened.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return {{}, ErrnoError(errno, "open", path)};
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return {{}, ErrnoError(e, "stat", path)};
  }
  auto tooLarge = [&] {
    return MakeError(path + " is larger than " + std::to_string(limit >> 20) + " MiB, the most such a file may hold");
  };
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return {{}, MakeError(path + " isn't a regular file")};
  }
  if (static_cast<std::uintmax_t>(st.st_size) > limit) {
    ::close(fd);
    return {{}, tooLarge()};
  }
  std::string data;
  data.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return {std::move(data), ErrnoError(e, "read", path)};
    }
    if (n == 0) break;
    if (data.size() + static_cast<std::size_t>(n) > limit) {  // it grew while being read
      ::close(fd);
      return {{}, tooLarge()};
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return {std::move(data), {}};
}

}  // namespace veltrane
