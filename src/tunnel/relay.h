// The two-way relay between a client stream and a backend stream.
//
// A direction holds no buffer while it waits: it reads into its worker's block, writes at
// once, and keeps on the heap only what the receiver did not take, until that drains.
// Between plain sockets on Linux the bytes go through a pipe with splice(2) instead and
// never enter user space.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <asio.hpp>
#include <cerrno>
#include <cstring>
#include <memory>
#include <type_traits>

#include "tunnel/asio_common.h"
#include "tunnel/stream.h"

// Measured on loopback (1 GiB, iperf3): splice moves more bytes for less CPU than the copy
// loop. Building with -DVELTRANE_NO_SPLICE keeps the copy loop for comparison.
#if defined(__linux__) && !defined(VELTRANE_NO_SPLICE)
#define VELTRANE_SPLICE 1
#endif

namespace veltrane {
namespace relay_detail {

inline constexpr std::size_t kBlock = 64 * 1024;

// One block per worker thread, shared by every connection of that worker: it holds data
// only between a read and the write that follows it, with no suspension in between.
inline char* workerBlock() {
  thread_local std::unique_ptr<char[]> block;
  if (!block) block.reset(new char[kBlock]);
  return block.get();
}

// Whether the relay has ended the direction: the other one finished first.
inline bool cancelled(const asio::cancellation_state& state) { return state.cancelled() != asio::cancellation_type::none; }

// Writes all of data[0, n) to the stream, waiting for room whenever it is full. Returns
// false on a write error or when the relay ends meanwhile.
template <class To>
asio::awaitable<bool> drain(To& to, std::unique_ptr<char[]> rest, std::size_t n) {
  auto state = co_await asio::this_coro::cancellation_state;
  std::size_t off = 0;
  while (off < n) {
    if (cancelled(state)) co_return false;
    if (co_await to.waitWritable()) co_return false;
    std::error_code ec;
    std::size_t put = to.writeSome(rest.get() + off, n - off, ec);
    if (ec && ec != asio::error::would_block) co_return false;
    off += put;
  }
  co_return true;
}

// Copies from one stream to the other until the end of stream or the first error. The
// losing direction is cancelled while it waits and then ends on the error code it gets
// back, not on an exception. Each direction is one frame: no nested loop of its own.
template <class From, class To>
asio::awaitable<void> copyOneWay(From& from, To& to) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto state = co_await asio::this_coro::cancellation_state;
  for (;;) {
    if (cancelled(state)) co_return;
    std::error_code ec;
    char* block = workerBlock();
    std::size_t n = from.readSome(block, kBlock, ec);
    if (ec == asio::error::would_block) {
      if (co_await from.waitReadable()) co_return;
      continue;
    }
    if (ec) co_return;
    std::size_t put = to.writeSome(block, n, ec);
    if (ec && ec != asio::error::would_block) co_return;
    if (put == n) continue;
    // The receiver is slower than the sender: keep the rest until it has gone out, and
    // read nothing more meanwhile so that the sender feels the back-pressure.
    std::size_t left = n - put;
    std::unique_ptr<char[]> rest(new char[left]);
    std::memcpy(rest.get(), block + put, left);
    if (!co_await drain(to, std::move(rest), left)) co_return;
  }
}

#ifdef VELTRANE_SPLICE
// The two ends of a pipe, closed with the direction that uses them.
struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() = default;
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    if (fds[0] >= 0) ::close(fds[0]);
    if (fds[1] >= 0) ::close(fds[1]);
  }
  bool open() { return ::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0; }
};

inline constexpr unsigned kSpliceFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;

// Moves bytes from one socket to the other through a pipe of the direction's own. The pipe
// is made only once the sender has something to say, so an idle direction holds none.
inline asio::awaitable<void> copyOneWay(PlainStream& from, PlainStream& to) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto state = co_await asio::this_coro::cancellation_state;
  if (cancelled(state)) co_return;
  if (co_await from.waitReadable()) co_return;
  Pipe pipe;
  if (!pipe.open()) {
    co_await copyOneWay<PlainStream, PlainStream>(from, to);  // out of descriptors for a pipe: copy instead
    co_return;
  }
  for (;;) {
    if (cancelled(state)) co_return;
    ssize_t n = ::splice(from.fd(), nullptr, pipe.fds[1], nullptr, kBlock, kSpliceFlags);
    if (n == 0) co_return;  // end of stream
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) co_return;
      if (co_await from.waitReadable()) co_return;
      continue;
    }
    std::size_t inPipe = static_cast<std::size_t>(n);
    while (inPipe > 0) {
      ssize_t put = ::splice(pipe.fds[0], nullptr, to.fd(), nullptr, inPipe, kSpliceFlags);
      if (put > 0) {
        inPipe -= static_cast<std::size_t>(put);
        continue;
      }
      if (put < 0 && errno == EINTR) continue;
      if (put == 0 || errno != EAGAIN) co_return;
      if (cancelled(state)) co_return;
      if (co_await to.waitWritable()) co_return;
    }
  }
}
#endif

}  // namespace relay_detail

// Copies both ways until the first direction ends (end of stream or any error), then
// closes the backend and then the client. Streams follow the interface described in
// tunnel/stream.h (PlainStream, TlsStream).
template <class Client, class Backend>
asio::awaitable<void> pipeAndClose(Client client, Backend backend) {
  using namespace asio::experimental::awaitable_operators;
  // A TLS client runs its server handshake inside the first read or write here; a failed
  // handshake ends that direction like any other error and falls through to the closes.
  // `||` returns once the first copy has ended and the other has seen its cancellation.
  co_await (relay_detail::copyOneWay(backend, client) || relay_detail::copyOneWay(client, backend));
  backend.close();
  client.close();
}

}  // namespace veltrane
