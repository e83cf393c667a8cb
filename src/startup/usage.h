// The usage screen of --help.
#pragma once

namespace veltrane {

// Writes the usage screen, always coloured, to standard output.
void showUsage();

}  // namespace veltrane
