// Command search along PATH and running a command for its output.
#include "base/process.h"

namespace veltrane {

LookPathResult LookPath(const std::string& name) { return {{}, MakeError("exec: " + name + ": not implemented"), true}; }

Result<std::string> RunCapture(const std::string& path, const std::vector<std::string>&) {
  return {{}, MakeError("exec: " + path + ": not implemented")};
}

}  // namespace veltrane
