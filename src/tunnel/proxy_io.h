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
#include "tunnel/proxy_header.h"

namespace veltrane {

// How long an accepted connection may take to send its whole PROXY header: a balancer sends it
// with its first segment, so this only bounds a peer that is no balancer.
inline constexpr std::chrono::seconds kProxyHeaderTimeout{10};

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
