// One connection task: authenticate a TLS client, dial the backend and relay.
#pragma once

#include <asio.hpp>
#include <cstdint>
#include <memory>

#include "config/records.h"

namespace veltrane {

struct TunnelRuntime;

// Relays an accepted client to the tunnel's backend until one direction ends. A TLS client
// first completes its handshake (within the listen side's handshake time-out, with its
// certificate checks); only then is the backend dialled, so a client that fails costs the
// backend nothing. A plain client is dialled for at once.
// runtime is the tunnel's runtime of the moment the client was accepted, shared read-only by
// the connections accepted with it (nothing ever writes it, so its record serves as each
// connection's own copy without the cost of one); a later reload never changes it. hold is kept for
// the life of the connection, its relay included, and released when it has ended (it counts
// the connection, and holds its place under the listener's connection cap).
asio::awaitable<void> handleConn(asio::ip::tcp::socket client, std::shared_ptr<const TunnelRuntime> runtime,
                                 std::shared_ptr<const void> hold = {});

// Ends every relayed connection that reports how it ended (the connection log is on), each
// with the end "drained": what a drain that runs out of time does before the process ends, so
// that their lines are written. Their reports follow on the workers; main thread only.
void EndConnectionsForDrain();

// The process's connections are counted for the memory trim: each accepted one is counted in
// when its hold is made and out when the hold goes, whichever way it ends. Safe from any thread.
void ConnectionOpened();
void ConnectionEnded();

// Blocks until no more than half of the most connections that were open at once since it last
// returned are still open, and either 128 have ended since or none is left open: the memory
// those connections freed is then worth giving back to the system. Starts the next count as
// it returns.
void WaitForManyEnded();

}  // namespace veltrane
