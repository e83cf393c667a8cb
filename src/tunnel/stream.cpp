// The plain TCP stream: native non-blocking calls on the socket, readiness from the reactor.
#include "tunnel/stream.h"

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <memory>

#include "tunnel/asio_common.h"
#include "tunnel/deadline_sweep.h"
#include "tunnel/ready_wait.h"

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

// What one turn of dropping reads at most: usually there is nothing, or a few hundred bytes;
// the bound keeps a peer that floods the socket from holding the worker in one turn.
constexpr std::size_t kDropTurn = 4 * 1024 * 1024;

enum class Dropped { Nothing, Some, All };  // All: the end of stream or an error came

// Reads and drops up to max bytes of what is queued on fd; dropped adds what it read.
Dropped dropQueued(int fd, std::size_t max, std::size_t& dropped) noexcept {
  char scrap[16 * 1024];
  Dropped result = Dropped::Nothing;
  while (dropped < max) {
    ssize_t n = ::recv(fd, scrap, sizeof scrap, MSG_DONTWAIT);
    if (n > 0) {
      dropped += static_cast<std::size_t>(n);
      result = Dropped::Some;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return result;
    return Dropped::All;
  }
  return result;
}

// Whether the kernel still holds bytes written to fd that the peer has not acknowledged: a
// reset now would throw them away. Where the count cannot be had, it may.
bool unacknowledged(int fd) noexcept {
#if defined(__linux__)
  int queued = 0;
  return ::ioctl(fd, TIOCOUTQ, &queued) != 0 || queued > 0;
#else
  (void)fd;
  return true;
#endif
}

// A socket closed while the peer may still send, with bytes of ours still on their way to it:
// a byte arriving after the close would make the kernel answer with a reset and throw away
// what was written and not yet acknowledged (the end of a reply to a client still uploading,
// say). Such a socket sends its FIN after everything written, and lingers: it drops what
// comes until the peer ends too, for two seconds and 16 MiB at most, and then closes.
constexpr std::chrono::seconds kLingerFor{2};
constexpr std::size_t kLingerBytes = 16 * 1024 * 1024;

class Lingering final : public DeadlineEntry, public std::enable_shared_from_this<Lingering> {
 public:
  explicit Lingering(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

  // emptied: the drop before ended because the socket said it would block, not at its bound.
  void start(bool emptied) {
    std::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    const asio::any_io_executor ex = socket_.get_executor();
    DeadlineSweep::Of(ex).watch(*this, Clock::now() + kLingerFor, ex);
    waitForMore(emptied);
  }

 private:
  // Closing ends the pending wait, whose resume then lets go of this.
  void deadlinePassed() override { close(); }

  void waitForMore(bool emptied) { wait_.start(socket_, asio::socket_base::wait_read, emptied, shared_from_this(), &resumed, this); }

  static void resumed(void*, void* self, const std::error_code& ec) {
    auto& l = *static_cast<Lingering*>(self);
    if (ec || !l.socket_.is_open()) return l.close();
    // Dropping goes on until the socket says it would block (or the bound is reached), so
    // the next wait has a new edge to see.
    if (dropQueued(l.socket_.native_handle(), kLingerBytes, l.dropped_) != Dropped::All && l.dropped_ < kLingerBytes) {
      return l.waitForMore(true);
    }
    l.close();
  }

  void close() noexcept {
    std::error_code ignored;
    socket_.close(ignored);
  }

  asio::ip::tcp::socket socket_;
  ReadyWait wait_;
  std::size_t dropped_ = 0;
};

}  // namespace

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

void CloseConnectionSocket(asio::ip::tcp::socket& socket, bool readEnded, bool mayLinger) noexcept {
  if (!socket.is_open()) return;
  // After the end of stream nothing more can arrive, so nothing is left unread.
  if (!readEnded) {
    std::size_t dropped = 0;
    Dropped d = dropQueued(socket.native_handle(), kDropTurn, dropped);
    if (mayLinger && (d == Dropped::Some || (d == Dropped::Nothing && unacknowledged(socket.native_handle())))) {
      // The peer may still send. What waits on the socket ends now, as at a close.
      std::error_code ignored;
      socket.cancel(ignored);
      try {
        std::make_shared<Lingering>(std::move(socket))->start(dropped < kDropTurn);
        return;
      } catch (const std::exception&) {
        // Out of memory for the wait: the socket closes at once.
      }
    }
  }
  // No shutdown first: the close sends the FIN itself once no other descriptor refers to the
  // socket, and none does for long. A connection's socket is never duplicated, the serving
  // process starts no other process, and every child we start closes all but its standard
  // descriptors first (see base/child.cpp), so only the instant inside the spawn before that
  // could hold a copy, which then delays the FIN by that instant. Closing through Asio
  // cancels any wait still pending on the socket.
  std::error_code ignored;
  socket.close(ignored);
}

void PlainStream::close() noexcept { CloseConnectionSocket(socket_, ended_, false); }
void PlainStream::closeAfterEnd() noexcept { CloseConnectionSocket(socket_, ended_, true); }

}  // namespace veltrane
