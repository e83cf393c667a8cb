// Finding and reading the configuration: ReadConfigFile, readConfig, HomeDir and ExecDir.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/preprocess.h"
#include "config/records.h"

namespace veltrane {

// The one configuration of the process, and the configuration path in use (the --config
// value exactly as given, or the default candidate that was read).
extern Config config;
extern std::string configPath;

// The most a hand-off file may hold: it carries the contents of every certificate, key and
// CA file that the configuration names, so it may be larger than the configuration itself.
inline constexpr std::size_t kMaxHandoffFileBytes = std::size_t{256} << 20;

// Reads one configuration file (status, not a directory, a regular file of at most limit
// bytes, preprocessing, decoding) into cfg. Errors come back unchanged. unknown, when
// given, receives the keys that matched no field, with their files, lines and columns.
Error ReadConfigFile(Config& cfg, const std::string& path);
Error ReadConfigFile(Config& cfg, const std::string& path, std::vector<UnknownKey>* unknown,
                     std::size_t limit = kMaxConfigFileBytes);

// Fills config, configPath and configFindings from --config or the three default
// candidates, or ends the process with the status message of the failure.
void readConfig();

// The home directory of the user running the program: HOME, then getent, then sh.
Result<std::string> HomeDir();

// The absolute directory of the running executable, found from the program's name.
Result<std::string> ExecDir();

// The absolute path of the running executable, found from the program's name as a command.
Result<std::string> ExecPath();

}  // namespace veltrane
