// TLS streams on a socket descriptor.
#include "tunnel/tls_stream.h"

namespace veltrane {

struct TlsStream::State {};
TlsStream::TlsStream() = default;
TlsStream::TlsStream(std::unique_ptr<State> s) : s_(std::move(s)) {}
TlsStream::TlsStream(TlsStream&&) noexcept = default;
TlsStream& TlsStream::operator=(TlsStream&&) noexcept = default;
TlsStream::~TlsStream() = default;
TlsStream TlsStream::Server(asio::ip::tcp::socket, SSL_CTX*) { return TlsStream(); }
TlsStream TlsStream::Client(asio::ip::tcp::socket, SslPtr) { return TlsStream(); }
asio::awaitable<std::error_code> TlsStream::handshake() { co_return asio::error::operation_not_supported; }
asio::awaitable<std::error_code> TlsStream::waitReadable() { co_return asio::error::operation_not_supported; }
asio::awaitable<std::error_code> TlsStream::waitWritable() { co_return asio::error::operation_not_supported; }
std::size_t TlsStream::readSome(char*, std::size_t, std::error_code& ec) { ec = asio::error::operation_not_supported; return 0; }
std::size_t TlsStream::writeSome(const char*, std::size_t, std::error_code& ec) { ec = asio::error::operation_not_supported; return 0; }
void TlsStream::close() noexcept {}
int TlsStream::fd() { return -1; }

}  // namespace veltrane
