// Finding and reading the configuration: ReadConfigFile, readConfig, HomeDir and ExecDir.
#pragma once

#include <string>

#include "base/error.h"
#include "config/records.h"

namespace veltrane {

// The one configuration of the process, and the configuration path in use (the --config
// value exactly as given, or the default candidate that was read).
extern Config config;
extern std::string configPath;

// Reads one configuration file (status, not a directory, whole read, preprocessing,
// decoding) into cfg. Errors come back unchanged.
Error ReadConfigFile(Config& cfg, const std::string& path);

// Fills config and configPath from --config or the three default candidates, or ends the
// process with the status message of the failure.
void readConfig();

// The home directory of the user running the program: HOME, then getent, then sh.
Result<std::string> HomeDir();

// The absolute directory of the running executable, found from the program's name.
Result<std::string> ExecDir();

// The absolute path of the running executable, found from the program's name as a command.
Result<std::string> ExecPath();

}  // namespace veltrane
