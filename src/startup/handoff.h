// The hand-off to a daemon copy: preparation, the hand-off file, and starting the copy.
#pragma once

#include <string>
#include <sys/types.h>

#include "base/error.h"
#include "base/temp_file.h"  // CreateTempByData and DeleteTempFiles belong to the hand-off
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

// Writes the hand-off file, starts the daemon copy and waits (bounded) until the copy has tried
// every listener; returns when at least one tunnel serves (or there are none). A copy that
// ends first ends the starter with its exit status; every other failure ends it with 4. The
// starter removes the hand-off file itself once the copy has read it or has ended. The
// encoded text is wiped once it is in the file: it holds keys and pass phrases.
void handOff(HandoffPlan& plan);

}  // namespace veltrane
