// The option parser.
#include "startup/options.h"

namespace veltrane {

void ParseOptions(int, char**) {}

}  // namespace veltrane
