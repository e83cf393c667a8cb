// Slash-separated path helpers: lexical cleaning, joining, directory part, absolute paths.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace veltrane {

// Lexical cleaning: repeated slashes and "." elements removed, ".." resolved; "" gives ".".
std::string CleanPath(std::string_view path);

// dir and name with one "/" between them, cleaned; an empty dir yields name alone (cleaned),
// an empty name yields dir (cleaned); both empty give "".
std::string JoinPath(std::string_view dir, std::string_view name);

// Everything before the last "/", cleaned; "." when there is no "/", "/" for a file in the root.
std::string DirName(std::string_view path);

// Whether path starts with "/".
bool IsAbsPath(std::string_view path);

// path made absolute against the working directory, then cleaned.
Result<std::string> AbsPath(std::string_view path);

}  // namespace veltrane
