// The TLS connecting side: start-time validation and the per-connection TLS dial.
#pragma once

#include "base/error.h"
#include "config/records.h"
#include "tunnel/asio_common.h"
#include "tunnel/tls_stream.h"

namespace veltrane {

// Parses the connect side's custom text once; an invalid one ends the process with 2.
void validateConnectSettings(const Tunnel& tunnel);

// Builds the client configuration, dials the backend and completes the handshake, all
// under the one deadline.
asio::awaitable<Result<TlsStream>> dialTls(Tunnel tunnel, Deadline deadline);

}  // namespace veltrane
