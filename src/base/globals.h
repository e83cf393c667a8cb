// The process-wide values: the option values, the program name, the build number and
// the count of tunnels still active. Written during start-up only, except activeTunnels.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace veltrane {

struct Options {
  bool foreground = false;
  bool daemon = false;
  bool showPid = false;
  bool showcfg = false;
  bool passphrase = false;
  bool help = false;
  bool version = false;
  bool mono = false;
  std::string config;
  bool check = false;  // report on the configuration and its files instead of starting
  bool reload = false;  // hand a new configuration to the serving process instead of starting
};

extern Options options;

// The first process argument (the program's name as invoked); hasProgramName is false
// when the process was started without one.
extern std::string programName;
extern bool hasProgramName;

extern std::int32_t buildNumber;

// Tunnels that have not failed to start; decremented atomically by the tunnel tasks.
extern std::atomic<std::int32_t> activeTunnels;

}  // namespace veltrane
