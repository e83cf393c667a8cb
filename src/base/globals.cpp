// Storage of the process-wide values.
#include "base/globals.h"

namespace veltrane {

Options options;
std::string programName;
bool hasProgramName = false;
std::int32_t buildNumber = 0;
std::atomic<std::int32_t> activeTunnels{0};

}  // namespace veltrane
