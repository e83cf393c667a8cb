// The configuration preprocessor: comment, include and continued lines, and the delimiter check.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace veltrane {

// Turns an extended configuration text, read from path, into plain JSON, or returns the
// first error (a checker message, "%s isn't a file", or an include's status or read error).
Result<std::string> PreprocessJson(std::string_view text, const std::string& path);

// Checks the boundary between the gathered output and the piece about to be joined.
Error checkJsonError(std::string_view output, std::string_view piece, const std::string& path, std::int32_t line);

}  // namespace veltrane
