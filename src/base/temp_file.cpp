// The private temporary files of the hand-off: creation with mode and owner, and removal
// limited to the temporary directory.
#include "base/temp_file.h"

#include <fcntl.h>
#if defined(__linux__)
#include <sys/random.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/fd.h"
#include "base/path.h"
#include "base/text.h"

namespace veltrane {
namespace {

// Names are 64 random bits; a clash is all but impossible, so a few attempts suffice.
constexpr int kNameAttempts = 100;

// Fills buf with random bytes from the kernel: getrandom on Linux, arc4random_buf on FreeBSD
// (it cannot fail), /dev/urandom where neither is there or getrandom is refused.
Error randomBytes(unsigned char* buf, std::size_t len) {
#if defined(__FreeBSD__)
  // Not compiled on the Linux build machines; one call from <stdlib.h>.
  ::arc4random_buf(buf, len);
  return {};
#else
  std::size_t got = 0;
#if defined(__linux__)
  while (got < len) {
    ssize_t n = ::getrandom(buf + got, len - got, 0);
    if (n == -1 && errno == EINTR) continue;
    if (n == -1) break;
    got += static_cast<std::size_t>(n);
  }
  if (got == len) return {};
#endif
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd == -1) return ErrnoError(errno, "open", "/dev/urandom");
  FdOwner owner(fd);
  std::size_t more = 0;
  int e = ReadFull(fd, buf + got, len - got, more);
  if (e == 0 && more < len - got) e = EIO;  // the device ended: no randomness to be had
  if (e != 0) return ErrnoError(e, "read", "/dev/urandom");
  return {};
#endif
}

// Removes a file or an empty directory; the unlink error is the one to report unless the
// path named a directory.
Error removePath(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return {};
  int unlinkErr = errno;
  if (::rmdir(path.c_str()) == 0) return {};
  int rmdirErr = errno;
  return ErrnoError(rmdirErr != ENOTDIR ? rmdirErr : unlinkErr, "remove", path);
}

}  // namespace

std::string TempDir() {
  const char* dir = std::getenv("TMPDIR");
  if (dir == nullptr || *dir == '\0') return "/tmp";
  return dir;
}

Result<std::string> CreateTempByData(const std::string& data, mode_t mode, std::uint32_t uid, std::uint32_t gid,
                                     const std::string& prefix) {
  std::string dir = TempDir();
  if (dir.back() != '/') dir.push_back('/');

  std::string name;
  int fd = -1;
  for (int attempt = 0; attempt < kNameAttempts && fd == -1; ++attempt) {
    unsigned char rnd[8];
    if (Error err = randomBytes(rnd, sizeof rnd)) return {{}, err};
    name = dir + prefix;
    for (unsigned char b : rnd) AppendHexByte(name, b);
    fd = ::open(name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
    if (fd == -1 && errno != EEXIST) return {{}, ErrnoError(errno, "open", name)};
  }
  if (fd == -1) return {{}, ErrnoError(EEXIST, "open", name)};

  Error writeErr;
  if (int e = WriteAll(fd, data); e != 0) writeErr = ErrnoError(e, "write", name);
  // Mode and owner are set on the open descriptor: the name could be replaced in a
  // directory others may write to, the descriptor cannot.
  Error modeErr, ownerErr;
  if (!writeErr && ::fchmod(fd, mode) == -1) modeErr = ErrnoError(errno, "chmod", name);
  if (!writeErr && !modeErr && ::fchown(fd, uid, gid) == -1) ownerErr = ErrnoError(errno, "chown", name);
  Error closeErr;
  if (::close(fd) == -1) closeErr = ErrnoError(errno, "close", name);
  if (writeErr) return {name, writeErr};
  if (closeErr) return {name, closeErr};
  if (modeErr) return {name, modeErr};
  if (ownerErr) return {name, ownerErr};
  return {name, {}};
}

Error DeleteTempFiles(const std::string& path) {
  // The directory is cleaned like the path, so that "/tmp//" and "/tmp/" allow the same files.
  std::string prefix = CleanPath(TempDir());
  if (prefix.back() != '/') prefix.push_back('/');
  // Cleaned first: "$TMPDIR/../etc/x" must not pass for a file inside the temporary directory.
  std::string cleaned = CleanPath(path);
  if (cleaned.size() <= prefix.size() || cleaned.compare(0, prefix.size(), prefix) != 0) return {};
  return removePath(cleaned);
}

}  // namespace veltrane
