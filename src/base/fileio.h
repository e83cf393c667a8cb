// File status and whole-file reads with the system's errors ("stat PATH: ...", "open PATH: ...").
#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"

namespace veltrane {

struct FileStatus {
  bool isDir = false;
  bool isCharDevice = false;
  bool special = false;  // neither a directory nor a regular file: a device, FIFO or socket
};

// The status of path, symbolic links followed; the error keeps its errno ("stat PATH: ...").
Result<FileStatus> StatPath(const std::string& path);

// The whole contents; on a read error the bytes read so far come with the error.
Result<std::string> ReadWholeFile(const std::string& path);

// The whole contents of a regular file of at most limit bytes. Anything else is an error
// ("PATH isn't a regular file", "PATH is larger than N MiB"), found without waiting: a FIFO
// is not waited on and a device is not read at all.
Result<std::string> ReadRegularFile(const std::string& path, std::size_t limit);

}  // namespace veltrane
