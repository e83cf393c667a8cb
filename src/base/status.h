// Status messages (success, warning, abort), the output doors and the process end.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/verbs.h"

namespace veltrane {

// Writes all of text to a descriptor, retrying partial writes and EINTR; errors are ignored.
void WriteFd(int fd, std::string_view text);
inline void WriteOut(std::string_view text) { WriteFd(1, text); }
inline void WriteErr(std::string_view text) { WriteFd(2, text); }

// Flushes what the C library may hold and ends the process at once, threads still running.
[[noreturn]] void ExitNow(int code);

// Builds the whole status message (prefix, filled format, error line) for the given
// kind: code 0 success, else abort with exit set, else warning. errorText is appended
// verbatim on the error line when hasError is set.
std::string BuildStatus(bool exit, std::int32_t code, bool mono, std::string_view format, Args args,
                        bool hasError = false, std::string_view errorText = {});

// The kinds of line of a configuration report.
enum class Finding { Error, Warning, Info };

// One report line: "ERROR:   ", "WARNING: " or "INFO:    " and the filled format, coloured
// as the status messages of the abort, warning and success kinds (placeholders included).
std::string BuildFinding(Finding kind, bool mono, std::string_view format, Args args);

// Writes one status message to standard error with one write. With exit set it then
// writes "\n" to standard output and ends the process with code.
void OutputError(bool exit, std::int32_t code, bool mono, std::string_view format, Args args = {});

// Does nothing and returns false without an error; otherwise writes the message with the
// error's text on its error line (never read as a format) and returns true (or ends the
// process when exit is set).
bool CheckError(const Error& err, bool exit, std::int32_t code, bool mono, std::string_view format,
                Args args = {});

}  // namespace veltrane
