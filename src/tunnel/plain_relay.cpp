// The plain relay: one object per connection, each direction a small state machine that
// moves what it can and then waits once on the reactor.
#include "tunnel/plain_relay.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "tunnel/relay.h"
#include "tunnel/stream.h"

// Measured on loopback (1 GiB, iperf3): splice moves more bytes for less CPU than the copy
// loop. Building with -DVELTRANE_NO_SPLICE keeps the copy loop for comparison.
#if defined(__linux__) && !defined(VELTRANE_NO_SPLICE)
#define VELTRANE_SPLICE 1
#endif

namespace veltrane {
namespace {

using relay_detail::kBlock;
using relay_detail::workerBlock;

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
#endif

class PlainRelay : public std::enable_shared_from_this<PlainRelay> {
 public:
  PlainRelay(asio::ip::tcp::socket client, asio::ip::tcp::socket backend, std::function<void()> ended, bool splice)
      : client_(std::move(client)), backend_(std::move(backend)), ended_(std::move(ended)) {
#ifdef VELTRANE_SPLICE
    up_.copying = down_.copying = !splice;
#else
    (void)splice;
#endif
  }
  PlainRelay(const PlainRelay&) = delete;
  PlainRelay& operator=(const PlainRelay&) = delete;

  // Runs when the last wait has completed: after the closes when the relay ended.
  ~PlainRelay() {
    if (finished_ && ended_) ended_();
  }

  // Both directions first wait for something to read.
  void start() {
    waitReadable(down_);
    waitReadable(up_);
  }

 private:
  struct Way {
    Way(PlainStream* f, PlainStream* t) : from(f), to(t) {}
    PlainStream* from;
    PlainStream* to;
    bool copying = true;
    // Copying: what the receiver did not take; nothing more is read until it has gone out,
    // so that the sender feels the back-pressure.
    std::unique_ptr<char[]> rest;
    std::size_t restLen = 0, restOff = 0;
#ifdef VELTRANE_SPLICE
    // Splicing: the pipe, held only while bytes are on the way.
    PipeLease pipe;
#endif
  };

  void waitReadable(Way& w) {
    w.from->socket().async_wait(asio::socket_base::wait_read,
                                [self = shared_from_this(), &w](const std::error_code& ec) { self->resume(w, ec); });
  }

  void waitWritable(Way& w) {
    w.to->socket().async_wait(asio::socket_base::wait_write,
                              [self = shared_from_this(), &w](const std::error_code& ec) { self->resume(w, ec); });
  }

  // A wait ended: a failed wait (a closed socket among them) ends the relay, as does a
  // direction still waiting when the other one has already ended it.
  void resume(Way& w, const std::error_code& ec) {
    if (ec || finished_) return finish();
#ifdef VELTRANE_SPLICE
    if (!w.copying) return pumpSpliced(w);
#endif
    pumpCopied(w);
  }

  // The first direction to end closes the backend and then the client; that wakes the
  // other direction's wait, which then ends too.
  // The pipes go back at once, not when the last wait has completed: other connections of
  // this worker take them meanwhile instead of making new ones.
  void finish() {
    if (finished_) return;
    finished_ = true;
    backend_.close();
    client_.close();
    for (Way* w : {&up_, &down_}) {
      w->rest.reset();
#ifdef VELTRANE_SPLICE
      w->pipe.release(w->pipe.inPipe() == 0);
#endif
    }
  }

  // Moves bytes until the direction has to wait (a wait is then pending) or the relay ends.
  void pumpCopied(Way& w) {
    std::error_code ec;
    if (w.rest) {
      std::size_t put = w.to->writeSome(w.rest.get() + w.restOff, w.restLen - w.restOff, ec);
      if (ec && ec != asio::error::would_block) return finish();
      w.restOff += put;
      if (w.restOff < w.restLen) return waitWritable(w);
      w.rest.reset();
    }
    for (;;) {
      char* block = workerBlock();
      std::size_t n = w.from->readSome(block, kBlock, ec);
      if (ec == asio::error::would_block) return waitReadable(w);
      if (ec) return finish();
      std::size_t put = w.to->writeSome(block, n, ec);
      if (ec && ec != asio::error::would_block) return finish();
      if (put < n) {
        w.restLen = n - put;
        w.restOff = 0;
        w.rest.reset(new char[w.restLen]);
        std::memcpy(w.rest.get(), block + put, w.restLen);
        return waitWritable(w);
      }
      // A read that found the socket empty is followed by a wait, not by one more read
      // that could only report it would block.
      if (w.from->drained()) return waitReadable(w);
    }
  }

#ifdef VELTRANE_SPLICE
  // The pipe is taken once the sender has something to say and given back when it has
  // nothing more for now, so an idle connection holds no pipe.
  void pumpSpliced(Way& w) {
    PipeLease& pipe = w.pipe;
    for (;;) {
      std::size_t& inPipe = pipe.inPipe();
      while (inPipe > 0) {
        ssize_t put = ::splice(pipe.readEnd(), nullptr, w.to->fd(), nullptr, inPipe, kSpliceFlags);
        if (put > 0) {
          inPipe -= static_cast<std::size_t>(put);
          continue;
        }
        if (put < 0 && errno == EINTR) continue;
        if (put == 0 || errno != EAGAIN) return finish();
        return waitWritable(w);
      }
      if (!pipe.held() && !pipe.take()) {
        w.copying = true;  // out of descriptors for a pipe: copy instead
        return pumpCopied(w);
      }
      ssize_t n = ::splice(w.from->fd(), nullptr, pipe.writeEnd(), nullptr, kBlock, kSpliceFlags);
      if (n == 0) return finish();  // end of stream
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN) return finish();
        pipe.release(true);  // drained above before every read, so it is empty here
        return waitReadable(w);
      }
      pipe.inPipe() = static_cast<std::size_t>(n);
    }
  }
#endif

  PlainStream client_, backend_;
  std::function<void()> ended_;
  Way up_{&client_, &backend_};    // client to backend
  Way down_{&backend_, &client_};  // backend to client
  bool finished_ = false;
};

}  // namespace

void RelayPlain(asio::ip::tcp::socket client, asio::ip::tcp::socket backend, std::function<void()> ended,
                bool splice) {
  auto relay = std::make_shared<PlainRelay>(std::move(client), std::move(backend), std::move(ended), splice);
  relay->start();
}

}  // namespace veltrane
