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

}  // namespace veltrane
