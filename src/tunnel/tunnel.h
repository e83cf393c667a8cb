// The tunnel tasks, the worker threads and the accept loop.
#pragma once

#include <cstdint>
#include <functional>

#include "config/records.h"

namespace veltrane {

// Starts one worker per usable CPU and one tunnel task per tunnel of cfg; returns at once.
// Each task opens its listener and then waits for StartServing before it accepts.
void StartTunnels(const Config& cfg);

// Wipes the private-key texts and pass phrases of the pairs (their certificates stay): what a
// side no longer needs once its context holds the keys.
void ForgetKeyTexts(std::optional<std::vector<CertKeyPair>>& pairs);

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

// The connections accepted and not yet ended, over every tunnel.
std::int64_t OpenConnections();

}  // namespace veltrane
