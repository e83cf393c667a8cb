// The TLS listening side.
#include "tunnel/tls_listen.h"

namespace veltrane {

struct TlsServer {};
Result<std::shared_ptr<TlsServer>> buildTlsServer(const Tunnel&) { return {{}, MakeError("TLS listening is not available yet")}; }
TlsStream acceptTls(asio::ip::tcp::socket socket, const std::shared_ptr<TlsServer>&) { return TlsStream::Server(std::move(socket), nullptr); }

}  // namespace veltrane
