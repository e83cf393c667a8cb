// The run loop: starts the tunnels and waits for SIGINT, SIGTERM or SIGQUIT.
#pragma once

namespace veltrane {

// Prints the PID line when asked, starts every tunnel of the configuration, reports to a
// waiting starter once every tunnel has tried its listener, and waits for SIGINT, SIGTERM or
// SIGQUIT; the first one ends the process with 0. SIGHUP is reported as a warning and ignored.
[[noreturn]] void runDaemon();

}  // namespace veltrane
