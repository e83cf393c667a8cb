// --reload: loading the configuration as a start does and handing it to the serving process
// through its control socket.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"

namespace veltrane {

// How long --reload waits for the serving process to build and swap in the new tunnels.
inline constexpr std::chrono::seconds kReloadAnswerLimit{60};

// One answer of the serving process: whether it is "ok", and the lines after the first.
struct ControlAnswer {
  bool ok = false;
  std::string text;
};

// Sends one request (with fds beside it) to the control socket at path and reads its answer,
// waiting no longer than limit. An error is one of reaching the serving process or of the
// exchange; an answer that says "error" is returned as it is.
Result<ControlAnswer> AskControl(const std::string& path, const std::string& request, const std::vector<int>& fds,
                                 std::chrono::seconds limit);

// Runs --reload on the configuration read already: finds the control socket, asks which
// addresses are listened on, loads every file (asking for pass phrases), opens the listeners
// of new addresses whose port needs a privilege, and hands everything over. Returns once the
// new configuration serves; every failure ends the process with its message (exit 4 when the
// serving process cannot be reached or keeps its configuration).
void runReload();

}  // namespace veltrane
