// The option parser: the nine options, their syntax, messages, option list and exits.
#pragma once

namespace veltrane {

// Parses argv[1..] into options; ends the process on a syntax error (2) or "-h" (0).
void ParseOptions(int argc, char** argv);

}  // namespace veltrane
