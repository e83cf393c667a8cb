// The plain TCP stream.
#include "tunnel/stream.h"

namespace veltrane {

PlainStream::PlainStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}
asio::awaitable<std::error_code> PlainStream::waitReadable() { co_return std::error_code{}; }
asio::awaitable<std::error_code> PlainStream::waitWritable() { co_return std::error_code{}; }
std::size_t PlainStream::readSome(char*, std::size_t, std::error_code& ec) { ec = asio::error::eof; return 0; }
std::size_t PlainStream::writeSome(const char*, std::size_t, std::error_code& ec) { ec = asio::error::broken_pipe; return 0; }
void PlainStream::close() noexcept {}

}  // namespace veltrane
