// Tunnel tasks, workers and the accept loop.
#include "tunnel/tunnel.h"

namespace veltrane {

void StartTunnels(const Config&) {}

}  // namespace veltrane
