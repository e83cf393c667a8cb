// The build number and the banner.
#include "startup/version.h"

namespace veltrane {

void GetBuild(std::string_view) {}
void showVersion() {}

}  // namespace veltrane
