// File status and whole-file reads with the system's errors ("stat PATH: ...", "open PATH: ...").
#pragma once

#include <string>

#include "base/error.h"

namespace veltrane {

struct FileStatus {
  bool isDir = false;
  bool isCharDevice = false;
};

// The status of path, symbolic links followed; the error keeps its errno ("stat PATH: ...").
Result<FileStatus> StatPath(const std::string& path);

// The whole contents; on a read error the bytes read so far come with the error.
Result<std::string> ReadWholeFile(const std::string& path);

}  // namespace veltrane
