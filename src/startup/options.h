// The option parser: the options, their syntax, messages, option list and exits.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/globals.h"

namespace veltrane {

// What parsing the arguments after the program name gives: the option values, or the
// end of the process with an optional message line, the option list and an exit status.
struct ParseOutcome {
  Options values;
  bool proceed = true;  // false: write message (when not empty) and the option list, then exit
  int exitCode = 0;     // 0 for "-h", 2 for a syntax error
  std::string message;  // one line without its newline
};

// Parses the arguments that follow the program name; touches no global.
ParseOutcome ParseArgs(const std::vector<std::string_view>& args);

// The option list: "Usage of NAME:" (or "Usage:" without a program name), then two lines
// per option in byte order of the option names.
std::string OptionList(std::string_view program, bool hasProgram);

// Parses argv[1..] into options; ends the process on a syntax error (2) or "-h" (0).
void ParseOptions(int argc, char** argv);

// How many of the mode options --foreground, --daemon, --showcfg, --help, --version, --check, --reload are set.
int CountModeOptions(const Options& o);

// Ends the process with exit status 1 when more than one mode option is set. The message
// names the original five only, so that their own clashes read as before.
void CheckExclusiveModes();

}  // namespace veltrane
