// One connection task: dial the backend and relay.
#pragma once

#include <asio.hpp>
#include <memory>

#include "config/records.h"

namespace veltrane {

struct TlsServer;

// Dials the tunnel's backend for an accepted client and relays until one direction ends.
// tunnel is the tunnel task's record, shared read-only by all its connections (nothing
// ever writes it, so it serves as each connection's own copy without the cost of one).
// server is the tunnel's TLS server side, or null for a plain listener. hold is kept for
// the life of the connection, its relay included, and released when it has ended.
asio::awaitable<void> handleConn(asio::ip::tcp::socket client, std::shared_ptr<const Tunnel> tunnel,
                                 std::shared_ptr<TlsServer> server, std::shared_ptr<const void> hold = {});

}  // namespace veltrane
