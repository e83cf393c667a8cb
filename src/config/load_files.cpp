// Loading certificate, key and CA files.
#include "config/load_files.h"

namespace veltrane {

void loadFiles() {}

}  // namespace veltrane
