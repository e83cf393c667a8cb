// Private temporary files: the temporary directory, creation with mode and owner, and a
// removal that never reaches outside the temporary directory.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "base/error.h"

namespace veltrane {

// TMPDIR, or "/tmp" when it is unset or empty.
std::string TempDir();

// Creates "prefix" + a random part in the temporary directory (0600, exclusive), writes
// data, sets mode and owner. The name is set whenever the file exists.
Result<std::string> CreateTempByData(const std::string& data, mode_t mode, std::uint32_t uid, std::uint32_t gid,
                                     const std::string& prefix);

// Removes path (a file or an empty directory) when, cleaned lexically, it lies inside the
// temporary directory; otherwise does nothing and returns no error.
Error DeleteTempFiles(const std::string& path);

}  // namespace veltrane
