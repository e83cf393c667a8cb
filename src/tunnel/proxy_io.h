// The PROXY header on sockets: reading it off an accepted connection, the ends it names, the
// header a backend gets.
#pragma once

#include <openssl/ssl.h>

#include <asio.hpp>
#include <chrono>
#include <string>

#include "base/error.h"
#include "config/records.h"
#include "tunnel/asio_common.h"
#include "tunnel/deadline.h"
#include "tunnel/proxy_header.h"

namespace veltrane {

// The bound on the PROXY header of a listener whose "handshake-timeout" is 0 (none): a
// balancer sends the header with its first segment, so this only bounds a peer that is no
// balancer, which must not hold a connection open for ever by sending nothing.
inline constexpr std::chrono::seconds kProxyHeaderFallback{30};

// Until when a connection accepted at acceptedAt may send its PROXY header: the listener's
// handshake time-out (a TLS client's handshake shares the same deadline), or the fallback when
// that is 0.
std::chrono::steady_clock::time_point ProxyHeaderDeadline(const TCPListen& listen,
                                                          std::chrono::steady_clock::time_point acceptedAt);

// What the finished handshake of a TLS client settled: version, cipher, SNI, ALPN, and the
// client certificate's presence, verification and subject CN.
ProxyTlsFacts TlsFactsOf(SSL* ssl);

// Reads the header off the connection before anything else, taking exactly its bytes (the
// connection's own data stays in the socket for TLS or the relay), under the time limit.
// The address names no ends for a LOCAL or UNKNOWN header: the socket's own ends hold then.
asio::awaitable<Result<ProxyAddress>> readProxyHeader(asio::ip::tcp::socket& socket, ProxyVersion accept,
                                                      std::chrono::steady_clock::time_point until);

// The socket's peer as the source and its local end as the destination; no ends on an error.
ProxyAddress SocketEnds(const asio::ip::tcp::socket& socket);

// The listen side's header version; the key's value was checked at start.
ProxyVersion ListenProxyVersion(const TCPListen& listen);

// The header the backend gets first for these ends, "" when the connect side sends none.
std::string BackendPreface(const TCPConnect& connect, const ProxyAddress& ends);

// Writes the bytes to the freshly dialled backend under the deadline.
asio::awaitable<Error> writePreface(asio::ip::tcp::socket& socket, const std::string& bytes, Deadline deadline);

}  // namespace veltrane
