// The TLS connecting side: the client configuration of a tunnel and the per-connection TLS dial.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "config/records.h"
#include "tunnel/asio_common.h"
#include "tunnel/deadline.h"
#include "tunnel/tls_context.h"
#include "tunnel/tls_stream.h"

namespace veltrane {

struct TlsClient;      // the client configuration of one tunnel
struct TunnelRuntime;

// Builds the tunnel's client side: its context with a session cache towards the backend,
// verification, client certificates and custom settings. What a start only warns about is
// kept and written again by every dial; an invalid custom text ends a start with 2 and fails
// a reload.
Result<std::shared_ptr<TlsClient>> buildTlsClient(const Tunnel& tunnel, BuildFor mode);

// Dials the backend with the runtime's client side and completes the handshake, all under
// the one deadline, writing the side's warnings again first. Later dials of the same runtime
// may resume an earlier session with the backend. The preface (a PROXY header) goes out
// before the handshake.
asio::awaitable<Result<TlsStream>> dialTls(std::shared_ptr<const TunnelRuntime> runtime, Deadline deadline,
                                           std::string preface = {});

}  // namespace veltrane
