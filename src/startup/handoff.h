// The hand-off to a daemon copy: preparation, the hand-off file, and starting the copy.
#pragma once

#include <string>
#include <sys/types.h>

#include "base/error.h"
#include "startup/user_ids.h"

namespace veltrane {

// What the preparation leaves for the hand-off.
struct HandoffPlan {
  UserIds ids;
  std::string text;  // the encoded configuration
};

// Fills config.User when empty, resolves the ids and encodes the configuration; each
// failure ends the process with exit status 4.
HandoffPlan prepareHandoff();

// Writes the hand-off file and starts the daemon copy; returns once it has started,
// every failure ends the process with exit status 4. The encoded text is wiped once it is
// in the file: it holds keys and pass phrases.
void handOff(HandoffPlan& plan);

// Creates "prefix" + a random part in the temporary directory (0600, exclusive), writes
// data, sets mode and owner. The name is set whenever the file exists.
Result<std::string> CreateTempByData(const std::string& data, mode_t mode, std::uint32_t uid, std::uint32_t gid,
                                     const std::string& prefix);

// Removes path when it lies inside the temporary directory; otherwise does nothing.
Error DeleteTempFiles(const std::string& path);

}  // namespace veltrane
