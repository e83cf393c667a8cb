// The tunnel tasks, the worker threads and the accept loop.
#pragma once

#include "config/records.h"

namespace veltrane {

// Starts one worker per usable CPU and one tunnel task per tunnel of cfg; returns at once.
void StartTunnels(const Config& cfg);

}  // namespace veltrane
