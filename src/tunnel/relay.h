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
#include <vector>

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

#ifdef VELTRANE_SPLICE
// The two ends of a pipe.
struct PipeFds {
  int read = -1, write = -1;
};

inline constexpr std::size_t kPipesKept = 8;  // empty pipes a worker keeps for reuse

// A worker's empty pipes. A direction holds a pipe only while it moves bytes; between
// bursts it gives it back here, so idle connections cost no descriptors beyond their
// sockets and a busy one takes and returns its pipe without a system call.
inline std::vector<PipeFds>& workerPipes() {
  thread_local std::vector<PipeFds> pipes;
  return pipes;
}

inline void closePipe(PipeFds p) {
  ::close(p.read);
  ::close(p.write);
}

// The pipe a direction uses while it has bytes on the way.
class PipeLease {
 public:
  PipeLease() = default;
  PipeLease(const PipeLease&) = delete;
  PipeLease& operator=(const PipeLease&) = delete;
  ~PipeLease() { release(inPipe_ == 0); }

  bool held() const { return fds_.read >= 0; }
  // Takes a kept pipe or makes one; false when the system gives none.
  bool take() {
    auto& kept = workerPipes();
    if (!kept.empty()) {
      fds_ = kept.back();
      kept.pop_back();
      return true;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    fds_ = {fds[0], fds[1]};
    return true;
  }
  // Gives the pipe back when it is empty and the worker keeps fewer than its share,
  // else closes it: a pipe with bytes left in it is never handed on.
  void release(bool empty) {
    if (!held()) return;
    auto& kept = workerPipes();
    if (empty && kept.size() < kPipesKept) {
      kept.push_back(fds_);
    } else {
      closePipe(fds_);
    }
    fds_ = {};
    inPipe_ = 0;
  }
  int readEnd() const { return fds_.read; }
  int writeEnd() const { return fds_.write; }
  std::size_t& inPipe() { return inPipe_; }

 private:
  PipeFds fds_;
  std::size_t inPipe_ = 0;
};

inline constexpr unsigned kSpliceFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;

// Moves bytes from one socket to the other through a pipe, taken only once the sender has
// something to say and given back when the sender has nothing more for now.
inline asio::awaitable<void> copyOneWay(PlainStream& from, PlainStream& to) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto state = co_await asio::this_coro::cancellation_state;
  PipeLease pipe;
  for (;;) {
    if (cancelled(state)) co_return;
    if (!pipe.held()) {
      if (co_await from.waitReadable()) co_return;
      if (!pipe.take()) {
        co_await copyOneWay<PlainStream, PlainStream>(from, to);  // out of descriptors for a pipe: copy instead
        co_return;
      }
    }
    ssize_t n = ::splice(from.fd(), nullptr, pipe.writeEnd(), nullptr, kBlock, kSpliceFlags);
    if (n == 0) co_return;  // end of stream
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) co_return;
      pipe.release(true);  // drained below before every read, so it is empty here
      continue;
    }
    std::size_t& inPipe = pipe.inPipe();
    inPipe = static_cast<std::size_t>(n);
    while (inPipe > 0) {
      ssize_t put = ::splice(pipe.readEnd(), nullptr, to.fd(), nullptr, inPipe, kSpliceFlags);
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
