// Finding and reading the configuration file.
#include "config/discovery.h"

namespace veltrane {

Config config;
std::string configPath;

Error ReadConfigFile(Config&, const std::string&) { return MakeError("not implemented"); }
void readConfig() {}
Result<std::string> HomeDir() { return {{}, MakeError("not implemented")}; }
Result<std::string> ExecDir() { return {{}, MakeError("not implemented")}; }
Result<std::string> ExecPath() { return {{}, MakeError("not implemented")}; }

}  // namespace veltrane
