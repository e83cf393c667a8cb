// The hand-off to a daemon copy.
#include "startup/handoff.h"

#include "base/globals.h"
#include "base/status.h"

namespace veltrane {

HandoffPlan prepareHandoff() { return {}; }
void handOff(const HandoffPlan&) {
  OutputError(true, 4, options.mono, "Starting a daemon copy is not available yet; use --foreground.");
}
Result<std::string> CreateTempByData(const std::string&, mode_t, std::uint32_t, std::uint32_t, const std::string&) {
  return {{}, MakeError("not implemented")};
}
Error DeleteTempFiles(const std::string&) { return {}; }

}  // namespace veltrane
