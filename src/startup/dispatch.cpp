// Start-up and dispatch.
#include "startup/dispatch.h"

#include "base/status.h"

namespace veltrane {

void Main(int, char**) { ExitNow(0); }

}  // namespace veltrane
