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

// The contents of a file that holds a secret: a regular file that neither group nor others
// may read, named what in every error ("open WHAT: ...", "WHAT is not a regular file", "WHAT is
// readable by group or others (mode 0640): let only its owner read it"). Reads into one buffer
// that is wiped on a read error, at most limit + 1 bytes (so the caller can tell a file that
// is too large), and only up to the first line end when firstLineOnly. The caller wipes the
// result.
Result<std::string> ReadOwnerOnlyFile(const std::string& path, const std::string& what, std::size_t limit,
                                      bool firstLineOnly);

}  // namespace veltrane
