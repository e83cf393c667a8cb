// Command search along PATH and running a command to collect its standard output.
#pragma once

#include <chrono>
#include <cstddef>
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

// How RunCapture treats the command beyond the defaults.
struct RunLimits {
  // Standard error stays ours instead of going to the null device.
  bool keepStandardError = false;
  // Killed (SIGKILL) once this much time has passed, and then an error ("timed out after
  // ..."); zero waits without limit.
  std::chrono::milliseconds timeout{0};
  // The output kept: what comes beyond it is read and dropped. Zero keeps everything. A
  // limit also keeps the output in one buffer from the start, so that a secret never
  // leaves copies behind in memory the caller cannot wipe.
  std::size_t outputLimit = 0;
};

// Starts path directly (no shell) with argv (argv[0] included), standard input and standard
// error on the null device, only descriptors 0 to 2, default signal handling and an empty
// signal mask, the environment inherited, and collects its standard output. A non-zero exit
// status or a death by signal is an error ("exit status N").
Result<std::string> RunCapture(const std::string& path, const std::vector<std::string>& argv,
                               const RunLimits& limits = {});

// The name of a signal ("terminated"), lower-cased like the errno texts.
std::string SignalText(int sig);

}  // namespace veltrane
