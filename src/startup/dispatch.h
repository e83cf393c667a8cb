// Start-up and the main routine's dispatch.
#pragma once

namespace veltrane {

// Runs the whole program; never returns.
[[noreturn]] void Main(int argc, char** argv);

}  // namespace veltrane
