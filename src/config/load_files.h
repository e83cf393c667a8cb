// Loading the certificate, key and CA files of every tunnel into the configuration.
#pragma once

namespace veltrane {

// Reads every file the configuration names, prompting for pass phrases; ends the process
// with exit status 2 after a tunnel whose files failed.
void loadFiles();

}  // namespace veltrane
