// One connection task: dial the backend and relay.
#pragma once

#include <asio.hpp>
#include <memory>

#include "config/records.h"

namespace veltrane {

struct TlsServer;

// Dials the tunnel's backend for an accepted client and relays until one direction ends.
// server is the tunnel's TLS server side, or null for a plain listener.
asio::awaitable<void> handleConn(asio::ip::tcp::socket client, Tunnel tunnel, std::shared_ptr<TlsServer> server);

}  // namespace veltrane
