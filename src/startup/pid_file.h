// The pid file: the serving process's PID, written once its listeners are open and removed
// when it ends cleanly.
#pragma once

#include <string>

#include "base/error.h"

namespace veltrane {

// One pid file. The directory is opened when the file is written and kept open, so that the
// removal goes through it by name whatever the process may open by then.
class PidFile {
 public:
  PidFile() = default;
  ~PidFile();
  PidFile(const PidFile&) = delete;
  PidFile& operator=(const PidFile&) = delete;

  // Writes pid and a newline to path (mode 0644): into a new file beside it first, which then
  // takes its name, so that a reader sees the old file or the whole new one, never a part.
  Error Write(const std::string& path, long pid);
  // Removes the file written, if any; a file already gone is no error.
  Error Remove();

 private:
  int dir_ = -1;
  std::string name_;  // the file's name in its directory
  std::string path_;  // as written, for messages
};

}  // namespace veltrane
