// Loading the certificate, key and CA files of every tunnel into the configuration.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/verbs.h"
#include "config/records.h"

namespace veltrane {

// Receives each problem found while loading, worded as a start reports it: the message
// format with its arguments, and the error of its error line when there is one.
using LoadReport = std::function<void(std::string_view format, Args args, const Error* err)>;

// Where a reload takes the pass phrases of its keys: it asks nobody. A key that the
// configured pass phrase does not open takes the one that opened the same key file before
// (byKeyFile, by the path read), then the pair's pass phrase file or command (a command only
// when commands is set: a confined process cannot start one).
struct ReloadPassphrases {
  const std::map<std::string, std::string>* byKeyFile = nullptr;
  bool commands = false;
};

// Loads the certificate, key and CA files of one tunnel (index in configuration order) into
// it, prompting for pass phrases as a start does (or, with reload, as a reload does), and
// hands every problem to report. Returns whether the tunnel's files failed.
bool loadTunnelFiles(Tunnel& tunnel, int index, const LoadReport& report, const ReloadPassphrases* reload = nullptr);

// A file name of the configuration as it is read: trimmed, and a relative one taken from the
// directory of the configuration file in use.
std::string ResolveConfigName(std::string_view name);

// Reads the configuration's ticket keys file into its data, which is emptied when no file
// is named. An error names the file.
Error loadTicketKeys(Config& cfg);

// Reads every file the configuration names, prompting for pass phrases; ends the process
// with exit status 2 after a tunnel whose files failed.
void loadFiles();

}  // namespace veltrane
