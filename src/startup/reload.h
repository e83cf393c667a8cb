// Reloading in a process that serves in the foreground: it reads its own files again.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/records.h"

namespace veltrane {

// What a foreground reload needs from the start, kept for the life of the process: the
// configuration file's absolute path and the pass phrases that opened its key files.
class ForegroundReload {
 public:
  ForegroundReload() = default;
  ForegroundReload(const ForegroundReload&) = delete;
  ForegroundReload& operator=(const ForegroundReload&) = delete;
  ~ForegroundReload() { Wipe(); }

  // Takes the path in use and the pass phrases of cfg, loaded as a start loads it. commands:
  // whether a pass phrase command may run while serving (not in the sandbox).
  Error Prepare(const Config& cfg, bool commands);

  // Every directory a reload reads from: the configuration file's and those of the files it
  // names, as the start found them.
  std::vector<std::string> Directories(const Config& cfg) const;

  // Reads, preprocesses, decodes and loads the configuration as a start does, asking nobody
  // for a pass phrase, and hands it to ReloadTunnels; reports the outcome as one status message.
  void Run();

  // Wipes the pass phrases kept.
  void Wipe();

 private:
  std::string path_;
  bool commands_ = false;
  std::map<std::string, std::string> phrases_;  // by key file, as loaded
};

}  // namespace veltrane
