// File status and whole-file reads.
#include "base/fileio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <limits>

#include "base/fd.h"
#include "base/text.h"

namespace veltrane {
namespace {

// Reads fd to its end. More than limit bytes give tooLarge instead of the data; a read error
// comes with the bytes read before it.
template <class TooLarge>
Result<std::string> readAll(int fd, const std::string& path, std::size_t limit, TooLarge tooLarge) {
  constexpr std::size_t kBlock = 65536;
  std::string data;
  char buf[kBlock];
  // Files read here hold keys and pass phrases: the last block read does not stay on the stack.
  struct Wipe {
    char* p;
    ~Wipe() { WipeSecret(p, kBlock); }
  } wipe{buf};
  for (;;) {
    ssize_t n = ReadSome(fd, buf, sizeof buf);
    if (n < 0) {
      return {std::move(data), ErrnoError(errno, "read", path)};
    }
    if (n == 0) return {std::move(data), {}};
    if (data.size() + static_cast<std::size_t>(n) > limit) return {{}, tooLarge()};
    data.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

Result<FileStatus> StatPath(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {{}, ErrnoError(errno, "stat", path)};
  return {{S_ISDIR(st.st_mode), S_ISCHR(st.st_mode), !S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)}, {}};
}

Result<std::string> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {{}, ErrnoError(errno, "open", path)};
  FdOwner closer(fd);
  return readAll(fd, path, std::numeric_limits<std::size_t>::max(), [] { return Error{}; });
}

Result<std::string> ReadRegularFile(const std::string& path, std::size_t limit) {
  // O_NONBLOCK: opening a FIFO would wait for a writer; the descriptor's own status then
  // decides, so a file swapped after an earlier stat is judged as what was opened.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return {{}, ErrnoError(errno, "open", path)};
  FdOwner closer(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return {{}, ErrnoError(errno, "stat", path)};
  if (!S_ISREG(st.st_mode)) return {{}, MakeError(path + " isn't a regular file")};
  auto tooLarge = [&] {
    return MakeError(path + " is larger than " + std::to_string(limit >> 20) + " MiB, the most such a file may hold");
  };
  if (static_cast<std::uintmax_t>(st.st_size) > limit) return {{}, tooLarge()};
  // A file that grows while it is read is caught by the same limit.
  return readAll(fd, path, limit, tooLarge);
}

Result<std::string> ReadOwnerOnlyFile(const std::string& path, const std::string& what, std::size_t limit,
                                      bool firstLineOnly) {
  // Non-blocking, so that a FIFO put in its place cannot hold the start; no terminal either.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return {{}, ErrnoError(errno, "open " + what)};
  FdOwner closer(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return {{}, ErrnoError(errno, "stat " + what)};
  if (!S_ISREG(st.st_mode)) return {{}, MakeError(what + " is not a regular file")};
  if ((st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return {{}, MakeError(what + " is readable by group or others (mode " + mode + "): let only its owner read it")};
  }
  // One buffer from the start: growing it would leave freed copies of the secret behind.
  std::string text(limit + 1, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ReadSome(fd, text.data() + got, text.size() - got);
    if (n < 0) {
      Error err = ErrnoError(errno, "read " + what);
      WipeSecret(text);
      return {{}, err};
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
    if (firstLineOnly && text.find('\n') < got) break;  // the first line is all there is to read
  }
  text.resize(got);
  return {std::move(text), {}};
}

}  // namespace veltrane
