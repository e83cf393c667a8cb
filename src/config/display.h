// The configuration display of --showcfg.
#pragma once

namespace veltrane {

// Shows the configuration file in use as indented JSON; ends the process on failure.
void showConfig();

}  // namespace veltrane
