// The TLS connecting side: start-time validation and the per-connection TLS dial.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "config/records.h"
#include "tunnel/asio_common.h"
#include "tunnel/tls_stream.h"

namespace veltrane {

// Parses the connect side's custom text once; an invalid one ends the process with 2.
void validateConnectSettings(const Tunnel& tunnel);

// Builds the client configuration (its warnings repeat on every call), dials the backend and
// completes the handshake, all under the one deadline. The OpenSSL objects built for a tunnel
// record are kept while the record lives and reused by its later dials, which may also resume
// an earlier session with the backend. The preface (a PROXY header) goes out before the handshake.
asio::awaitable<Result<TlsStream>> dialTls(std::shared_ptr<const Tunnel> tunnel, Deadline deadline,
                                           std::string preface = {});

}  // namespace veltrane
