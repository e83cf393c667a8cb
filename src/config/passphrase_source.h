// Pass phrases from a file or a command, for starts that have no terminal to ask on.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace veltrane {

// How long a pass phrase command may run before it is killed.
inline constexpr std::chrono::milliseconds kPassphraseCommandTimeout{30'000};

// The most of a pass phrase file or command output that is looked at; the first line must
// end within it.
inline constexpr std::size_t kPassphraseSourceLimit = 64 * 1024;

// The first line of the file at path, without its line end ("\n" or "\r\n"). The file
// must be a regular file that neither its group nor others may read; every error names
// the file, none carries its contents.
Result<std::string> PassphraseFromFile(const std::string& path);

// Runs command, split on blanks into the program and its arguments (searched along PATH,
// started without a shell, standard input from the null device, standard error ours) and
// returns the first line of its output, without its line end. The command is killed after
// PassphraseCommandTimeout(). Errors name the program and say why (exit status, time-out),
// never what it printed.
Result<std::string> PassphraseFromCommand(std::string_view command);

// kPassphraseCommandTimeout, or the seconds of VELTRANE_PASSPHRASE_TIMEOUT (a decimal
// number) when the environment sets a shorter positive one; for tests of the time-out.
std::chrono::milliseconds PassphraseCommandTimeout();

}  // namespace veltrane
