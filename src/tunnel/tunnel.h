// The tunnel tasks, the worker threads and the accept loop.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

#include "config/records.h"
#include "tunnel/runtime.h"

namespace veltrane {

// Starts one worker per usable CPU and one tunnel task per tunnel of cfg; returns at once.
// Each task opens its listener and then waits for StartServing before it accepts.
void StartTunnels(const Config& cfg);

// Opens the counters' endpoint when the configuration sets one (after StartTunnels, while
// the process may still listen anywhere); it answers once serving has started.
Error StartMetricsEndpoint(const MetricsSettings& settings);

// Blocks until every tunnel started so far has tried to open its listener (or at once when
// there are none). Called on the main thread only.
void WaitListenersTried();

// Runs fn once on every worker thread and returns when all have run it. Main thread only.
void RunOnWorkers(const std::function<void()>& fn);

// Lets every tunnel whose listener is open accept connections, now and from then on.
void StartServing();

// Closes every listener, so that new connections are refused from now on; open connections go
// on. Returns once every listener is closed. Main thread only, after StartServing.
void CloseListeners();

// A listening socket opened by the caller of ReloadTunnels (one that needs a privilege the
// serving process has given up): the listen address as JoinHostPort gives it, and the
// descriptor, listening already.
struct PassedListener {
  std::string address;
  int fd = -1;
};

// Replaces the running configuration's tunnels with those of cfg, which is loaded in full
// (every certificate, key and CA text in it, as a start hands it to the serving process).
// Everything new is built and every new listener opened first; only when all of it succeeds
// do the tunnels change: a tunnel is the same tunnel across reloads when its listen address
// and port (as JoinHostPort gives them) are the same, and it keeps its listening socket and
// serves new connections with the new record at once; a tunnel that is gone closes its
// listener and its open connections run on until they end (or, with "drain-timeout", for
// that long at most); a new one opens its listener, or takes the passed descriptor for its
// address. On any failure nothing changes and the error says why. Open connections always
// finish with the record they started with. The passed descriptors are the callee's from the
// call on: kept by a tunnel, or closed. Callable from any thread but a worker's, after
// StartServing; calls are serialized.
Error ReloadTunnels(Config cfg, std::vector<PassedListener> passed = {});

// The "drain-timeout" of the configuration that serves (the start's, or the last reload's).
std::int32_t DrainTimeout();

// The connections accepted and not yet ended, over every tunnel.
std::int64_t OpenConnections();

// Of count workers, the one with the fewest open connections (openOn(i) gives worker i's),
// the first of those from next on, so that equal workers take turns. A worker slowed by
// expensive handshakes holds more connections and gets the next one later, where turn by turn
// would queue new handshakes behind its own while another worker sits idle.
template <class OpenOn>
std::size_t LeastBusy(std::size_t count, std::size_t next, const OpenOn& openOn) {
  std::size_t best = next;
  std::int64_t fewest = openOn(next);
  for (std::size_t i = 1; i < count && fewest > 0; ++i) {
    std::size_t w = next + i < count ? next + i : next + i - count;
    std::int64_t n = openOn(w);
    if (n < fewest) {
      best = w;
      fewest = n;
    }
  }
  return best;
}

// Blocks until no connection is open (woken by the end of the last one), until passes, or
// StopWaitingForConnections is called from another thread. Returns whether none is open.
bool WaitConnectionsEnded(std::chrono::steady_clock::time_point until);
void StopWaitingForConnections();

}  // namespace veltrane
