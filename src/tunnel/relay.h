// The two-way relay between a client stream and a backend stream.
//
// A direction holds no buffer while it waits: it reads into its worker's block, writes at
// once, and keeps on the heap only what the receiver did not take, until that drains.
// Between two plain sockets the relay in plain_relay.h is used instead; it shares the
// worker's block.
#pragma once

#include <asio.hpp>
#include <cstring>
#include <memory>

#include "tunnel/asio_common.h"
#include "tunnel/stream.h"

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
    if (put == n) {
      // A read that found the socket empty is followed by a wait, not by one more read
      // that could only report it would block. The wait re-arms the descriptor, so bytes
      // that arrived meanwhile wake it at once.
      if (from.drained() && co_await from.waitReadable()) co_return;
      continue;
    }
    // The receiver is slower than the sender: keep the rest until it has gone out, and
    // read nothing more meanwhile so that the sender feels the back-pressure.
    std::size_t left = n - put;
    std::unique_ptr<char[]> rest(new char[left]);
    std::memcpy(rest.get(), block + put, left);
    if (!co_await drain(to, std::move(rest), left)) co_return;
  }
}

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
