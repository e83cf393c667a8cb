// The run loop.
#include "startup/run_loop.h"

#include "base/status.h"

namespace veltrane {

void runDaemon() { ExitNow(0); }

}  // namespace veltrane
