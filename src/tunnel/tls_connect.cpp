// The TLS connecting side.
#include "tunnel/tls_connect.h"

namespace veltrane {

void validateConnectSettings(const Tunnel&) {}
asio::awaitable<Result<TlsStream>> dialTls(Tunnel, Deadline) { co_return Result<TlsStream>{TlsStream(), MakeError("TLS dialling is not available yet")}; }

}  // namespace veltrane
