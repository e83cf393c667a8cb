// Command search along PATH and running a command to collect its standard output.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace veltrane {

// Resolves a command as the shell does: a name holding "/" must itself name an executable
// regular file; any other name is looked for in the directories of PATH (an empty element
// meaning the working directory). notFound is set when the search found nothing.
struct LookPathResult {
  std::string path;
  Error err;
  bool notFound = false;
};
LookPathResult LookPath(const std::string& name);

// Starts path directly (no shell) with argv (argv[0] included), standard input and standard
// error on the null device, the environment inherited, and collects its standard output.
// A non-zero exit status or a death by signal is an error ("exit status N").
Result<std::string> RunCapture(const std::string& path, const std::vector<std::string>& argv);

}  // namespace veltrane
