// The configuration display.
#include "config/display.h"

namespace veltrane {

void showConfig() {}

}  // namespace veltrane
