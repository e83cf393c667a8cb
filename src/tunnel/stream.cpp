// The plain TCP stream: native non-blocking calls on the socket, readiness from the reactor.
#include "tunnel/stream.h"

#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>

#include "tunnel/asio_common.h"

namespace veltrane {
namespace {

#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;  // a vanished peer is a write error, not a signal
#else
constexpr int kSendFlags = 0;
#endif

std::error_code lastError() {
  if (errno == EAGAIN || errno == EWOULDBLOCK) return asio::error::would_block;
  return {errno, asio::error::get_system_category()};
}

}  // namespace

void DropUnread(int fd) noexcept {
  // Usually there is nothing, or a few hundred bytes; the bound keeps a peer that floods the
  // socket from holding the worker here.
  char scrap[16 * 1024];
  for (int i = 0; i < 256; ++i) {
    ssize_t n = ::recv(fd, scrap, sizeof scrap, MSG_DONTWAIT);
    if (n > 0 || (n < 0 && errno == EINTR)) continue;
    return;
  }
}

PlainStream::PlainStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {
  // The relay calls recv and send itself, so the descriptor must never block the worker.
  std::error_code ec;
  // A socket Asio has waited on is non-blocking already: no second call for it.
  if (!socket_.native_non_blocking()) socket_.native_non_blocking(true, ec);
}

std::size_t PlainStream::readSome(char* buf, std::size_t n, std::error_code& ec) {
  drained_ = false;
  for (;;) {
    ssize_t got = ::recv(socket_.native_handle(), buf, n, 0);
    if (got > 0) {
      ec = {};
      drained_ = static_cast<std::size_t>(got) < n;
      return static_cast<std::size_t>(got);
    }
    if (got == 0) {
      ended_ = true;
      ec = asio::error::eof;
      return 0;
    }
    if (errno == EINTR) continue;
    ec = lastError();
    return 0;
  }
}

std::size_t PlainStream::writeSome(const char* buf, std::size_t n, std::error_code& ec) {
  for (;;) {
    ssize_t put = ::send(socket_.native_handle(), buf, n, kSendFlags);
    if (put >= 0) {
      ec = {};
      full_ = static_cast<std::size_t>(put) < n;
      return static_cast<std::size_t>(put);
    }
    if (errno == EINTR) continue;
    ec = lastError();
    full_ = ec == asio::error::would_block;
    return 0;
  }
}

void PlainStream::shutdownWrite(std::error_code& ec) {
  ec = {};
  if (::shutdown(socket_.native_handle(), SHUT_WR) != 0) ec = lastError();
}

void CloseConnectionSocket(asio::ip::tcp::socket& socket, bool readEnded) noexcept {
  if (!socket.is_open()) return;
  // After the end of stream nothing more can arrive, so nothing is left unread.
  if (!readEnded) DropUnread(socket.native_handle());
  // No shutdown first: the close sends the FIN itself once no other descriptor refers to the
  // socket, and none does for long. A connection's socket is never duplicated, the serving
  // process starts no other process, and every child we start closes all but its standard
  // descriptors first (see base/child.cpp), so only the instant inside the spawn before that
  // could hold a copy, which then delays the FIN by that instant. Closing through Asio
  // cancels any wait still pending on the socket.
  std::error_code ignored;
  socket.close(ignored);
}

void PlainStream::close() noexcept { CloseConnectionSocket(socket_, ended_); }

}  // namespace veltrane
