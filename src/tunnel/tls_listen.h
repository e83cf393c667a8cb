// The TLS listening side: the tunnel's server configuration, built once and shared.
#pragma once

#include <memory>

#include "base/error.h"
#include "config/records.h"
#include "config/ticket_keys.h"
#include "tunnel/tls_context.h"
#include "tunnel/tls_stream.h"

namespace veltrane {

struct TlsServer;  // the shared server context of one tunnel

// Builds the tunnel's server side (certificate warnings, CA pool, pinning, custom settings;
// an invalid custom text ends a start with 2 and fails a reload). An error when no
// certificate built. With ticketKeys, session tickets are sealed and opened with them.
Result<std::shared_ptr<TlsServer>> buildTlsServer(const Tunnel& tunnel,
                                                  std::shared_ptr<const TicketKeys> ticketKeys = nullptr,
                                                  BuildFor mode = BuildFor::Start);

// The shared OpenSSL context of a server side.
SSL_CTX* ContextOf(const TlsServer& server);

// Wraps an accepted connection; the handshake runs on its first read or write.
TlsStream acceptTls(asio::ip::tcp::socket socket, const std::shared_ptr<TlsServer>& server);

}  // namespace veltrane
