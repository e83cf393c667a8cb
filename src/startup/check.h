// The configuration check: every problem a start would meet, and more, without serving.
#pragma once

namespace veltrane {

// Checks the configuration that readConfig has read: loads every tunnel's files as a start
// does (pass phrase prompts included) and writes one line per finding to standard output,
// then a summary. Opens no listener and hands nothing off. Ends the process with 2 when a
// finding is an error; otherwise returns.
void runCheck();

}  // namespace veltrane
