// The usage screen.
#include "startup/usage.h"

namespace veltrane {

void showUsage() {}

}  // namespace veltrane
