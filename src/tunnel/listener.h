// Opening the TCP listeners of tunnels.
#pragma once

#include <asio.hpp>
#include <string>
#include <vector>

#include "base/error.h"

namespace veltrane {

// The endpoints a listener on "host:port" text tries, in order: the wildcard (empty host) as
// IPv6 then IPv4, a numeric host as it is, a name as the system resolves it (blocking).
Result<std::vector<asio::ip::tcp::endpoint>> ListenEndpoints(const asio::any_io_executor& executor,
                                                            const std::string& address);

// Opens a TCP listener on "host:port" text (the bracket rule, an empty host the wildcard),
// with SO_REUSEADDR, the system's largest backlog and, where accepted sockets inherit them
// (kAcceptedInherit), the options of SetConnectionOptions.
// The caller owns the acceptor; it is open and listening on success.
Error openListener(asio::ip::tcp::acceptor& acceptor, const std::string& address);

// Takes one client queued on the non-blocking listener into client (a socket of any loop, of
// the listener's protocol), the descriptor born non-blocking and closed on exec where the system
// allows it; would_block when none is queued. A client that gave up while it was queued is
// passed over, as Asio's accept does.
std::error_code AcceptClient(asio::ip::tcp::acceptor& acceptor, const asio::ip::tcp& protocol,
                             asio::ip::tcp::socket& client);

}  // namespace veltrane
