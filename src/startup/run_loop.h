// The run loop: starts the tunnels and waits for SIGINT, SIGTERM or SIGQUIT.
#pragma once

namespace veltrane {

// Prints the PID line when asked, starts every tunnel of the configuration and waits for
// SIGINT, SIGTERM or SIGQUIT; the first one ends the process with 0.
[[noreturn]] void runDaemon();

}  // namespace veltrane
