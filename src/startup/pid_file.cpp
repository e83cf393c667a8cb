// The pid file: written beside itself and renamed into place, removed through its directory.
#include "startup/pid_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>

#include "base/fd.h"
#include "base/path.h"

// A directory opened only to be named in the *at calls; where the system has no O_PATH, a
// read-only descriptor of it does the same.
#ifndef O_PATH
#define O_PATH O_RDONLY
#endif

namespace veltrane {
namespace {


}  // namespace

PidFile::~PidFile() {
  if (dir_ >= 0) ::close(dir_);
}

Error PidFile::Write(const std::string& path, long pid) {
  std::string dir = DirName(path);
  std::size_t slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") {
    return MakeError("open " + path + ": not a file name");
  }
  int dirFd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return ErrnoError(errno, "open", dir);

  // A name of its own beside the file, never one that exists: O_EXCL refuses another's.
  std::random_device seed;
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "%08x", static_cast<unsigned>(seed()));
    temp = "." + name + "." + suffix;
    fd = ::openat(dirFd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    Error err = ErrnoError(errno, "open", JoinPath(dir, temp));
    ::close(dirFd);
    return err;
  }
  // The mode as documented, whatever the umask took away.
  bool ok = ::fchmod(fd, 0644) == 0 && WriteAll(fd, std::to_string(pid) + "\n") == 0;
  int savedErrno = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    savedErrno = errno;
  }
  if (ok && ::renameat(dirFd, temp.c_str(), dirFd, name.c_str()) != 0) {
    ok = false;
    savedErrno = errno;
  }
  if (!ok) {
    ::unlinkat(dirFd, temp.c_str(), 0);
    ::close(dirFd);
    return ErrnoError(savedErrno, "write", path);
  }
  if (dir_ >= 0) ::close(dir_);
  dir_ = dirFd;
  name_ = name;
  path_ = path;
  return {};
}

Error PidFile::Remove() {
  if (dir_ < 0) return {};
  Error err;
  if (::unlinkat(dir_, name_.c_str(), 0) != 0 && errno != ENOENT) err = ErrnoError(errno, "remove", path_);
  ::close(dir_);
  dir_ = -1;
  return err;
}

}  // namespace veltrane
