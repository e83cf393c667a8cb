// The run loop: starts the tunnels and waits for SIGINT, SIGTERM or SIGQUIT.
#pragma once

namespace veltrane {

[[noreturn]] void runDaemon();

}  // namespace veltrane
