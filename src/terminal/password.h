// The pass phrase prompt with echo switched off on a terminal.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace veltrane {

// Writes prompt to writerFd, reads one line from standard input (echo off on a terminal),
// writes "\n" to writerFd on every way out and returns the trimmed line with any error.
Result<std::string> GetPassword(std::string_view prompt, int writerFd);

}  // namespace veltrane
