// What a start passes over in the configuration: keys that match no field and verification
// modes that mean nothing. Warnings at a start and with --showcfg; data for other reports.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/records.h"

namespace veltrane {

struct ConfigFinding {
  enum class Kind {
    UnknownKey,    // key, file, line, column
    ServerVerify,  // value: a "server-verify" other than "skip", "cert" or empty
    ClientVerify,  // value: a "client-verify" other than "cert" or empty
  };
  Kind kind = Kind::UnknownKey;
  std::int32_t tunnel = -1;  // the index of the tunnel it concerns, -1 for the top level
  std::string key;           // the key's path as the file writes it ("tunnels[0].listen.adress")
  std::string value;         // the mode as the file writes it
  std::string file;          // where an unknown key stands
  std::int32_t line = 0;
  std::int64_t column = 0;
};

// The findings of the configuration read by readConfig (empty before it).
extern std::vector<ConfigFinding> configFindings;

// The findings of cfg, decoded with these unknown keys: the keys in document order, then
// the modes of each tunnel in tunnel order. Modes are compared as loading stores them,
// lower-cased and trimmed.
std::vector<ConfigFinding> FindConfigFindings(const Config& cfg, const std::vector<UnknownKey>& unknown);

// Writes one warning per finding through the status messages; tunnels are named from cfg.
void WarnConfigFindings(const std::vector<ConfigFinding>& findings, const Config& cfg);

// The words of a finding's warning, without prefix or colours.
std::string FindingText(const ConfigFinding& finding, const Config& cfg);

}  // namespace veltrane
