// The configuration preprocessor: comment, include and continued lines, and the delimiter check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fileio.h"
#include "config/source_map.h"

namespace veltrane {

// How included files are reached: the status of a path and its whole contents. Errors are
// passed on unchanged, so a missing include keeps its not-exist errno.
struct IncludeReader {
  std::function<Result<FileStatus>(const std::string& path)> stat;
  std::function<Result<std::string>(const std::string& path)> read;
};

// The most a configuration file, or a file it includes, may hold.
inline constexpr std::size_t kMaxConfigFileBytes = std::size_t{16} << 20;

// The reader over the real file system: StatPath, and reads of regular files up to
// kMaxConfigFileBytes.
IncludeReader FileSystemReader();

// Includes nested deeper than this end the preprocessing with an error, a guard behind the
// cycle check for cycles that different names of one file would hide.
inline constexpr int kMaxIncludeDepth = 64;

// Turns an extended configuration text, read from path, into plain JSON, or returns the
// first error (a checker message, "%s isn't a file", "%s isn't a regular file", an include
// cycle or nesting error, a continuation line too short for its indentation, or an include's
// status or read error). When map is given, it receives where each piece of the output came
// from.
Result<std::string> PreprocessJson(std::string_view text, const std::string& path);
Result<std::string> PreprocessJson(std::string_view text, const std::string& path, const IncludeReader& reader,
                                   SourceMap* map = nullptr);

// Checks the boundary between the gathered output and the piece about to be joined.
Error checkJsonError(std::string_view output, std::string_view piece, const std::string& path, std::int32_t line);

}  // namespace veltrane
