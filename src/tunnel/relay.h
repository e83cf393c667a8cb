// The two-way relay between a client stream and a backend stream.
//
// One object per connection holds both streams and the state of both directions; each
// direction moves what it can and then waits with one reactor operation. A direction holds
// no buffer while it waits: it reads into its worker's block, writes at once, and keeps on
// the heap only what the receiver did not take, until that has gone out. Between two plain
// sockets on Linux the bytes go through a pipe with splice(2) instead and never enter user
// space. An idle connection costs the object and its two pending waits.
//
// Ends: by default the first direction to end closes both connections. With half-close, the
// end of one direction becomes the end of writing towards the other side (a TCP half-close,
// or close_notify on TLS) and the other direction goes on until it ends too. An idle limit
// ends a connection that moved nothing for that long, through the worker's coarse sweep.
// While nothing else waits on a socket (its reading direction waits for room at the writer,
// or its other direction has ended), a wait for errors alone notices a peer that goes away.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio.hpp>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "tunnel/idle_sweep.h"
#include "tunnel/ready_wait.h"
#include "tunnel/stream.h"

// Measured on loopback (1 GiB, iperf3): splice moves more bytes for less CPU than the copy
// loop. Building with -DVELTRANE_NO_SPLICE keeps the copy loop for comparison.
#if defined(__linux__) && !defined(VELTRANE_NO_SPLICE)
#define VELTRANE_SPLICE 1
#endif

namespace veltrane {

// How one relay ends, beyond the default (the first direction to end closes both).
struct RelayOptions {
  std::uint32_t idleSeconds = 0;   // no byte either way for this long ends the relay; 0: no limit
  bool halfClose = false;          // the end of one direction ends only the writing towards the other side
  bool drainable = false;          // EndRelaysForDrain may end it (with its outcome) when a drain runs out
  const void* owner = nullptr;     // what EndRelaysOf names it by (the runtime it was accepted with)
};

// What ended a relay first: one side's end of stream, a failure on one side's socket (a
// reset, a failed write, a lost peer), the idle limit, or a drain that ran out of time.
enum class RelayEnd : std::uint8_t { ClientClosed, BackendClosed, ClientFailed, BackendFailed, IdleTimeout, Drained };

// What a relay moved and how it ended, handed to its ended callback.
struct RelayOutcome {
  std::uint64_t up = 0;    // bytes from the client to the backend
  std::uint64_t down = 0;  // bytes from the backend to the client
  RelayEnd end = RelayEnd::ClientClosed;
  std::error_code error;   // the failure behind ClientFailed and BackendFailed, when one was seen
};

using RelayEnded = std::function<void(const RelayOutcome&)>;

namespace relay_detail {

// The drainable relays of one worker thread, in a list of their own: a relay lives and ends
// on the thread that started it, so the list needs no lock.
class DrainEntry {
 public:
  virtual void endForDrain() = 0;

 protected:
  ~DrainEntry() { unlist(); }
  void list(const void* owner) {
    owner_ = owner;
    DrainEntry*& head = headOf();
    next_ = head;
    if (head != nullptr) head->prev_ = this;
    head = this;
    listed_ = true;
  }
  void unlist() {
    if (!listed_) return;
    if (prev_ != nullptr) {
      prev_->next_ = next_;
    } else {
      headOf() = next_;
    }
    if (next_ != nullptr) next_->prev_ = prev_;
    prev_ = next_ = nullptr;
    listed_ = false;
  }

 public:
  static DrainEntry*& headOf() {
    thread_local DrainEntry* head = nullptr;
    return head;
  }
  // Ends the listed relays of the calling thread whose owner is owner. An ended relay leaves
  // the list at once and is freed only later, by its last wait, so the next one is read first.
  static void endOf(const void* owner) {
    for (DrainEntry* r = headOf(); r != nullptr;) {
      DrainEntry* next = r->next_;
      if (r->owner_ == owner) r->endForDrain();
      r = next;
    }
  }

 private:
  const void* owner_ = nullptr;
  DrainEntry* prev_ = nullptr;
  DrainEntry* next_ = nullptr;
  bool listed_ = false;
};

// A half-closed relay without an idle limit of its own still ends once it stayed this still:
// a peer that never ends its direction must not hold the connection forever.
inline constexpr std::uint32_t kHalfClosedIdleSeconds = 60;

inline constexpr std::size_t kBlock = 64 * 1024;

// The largest read a spliced direction copies at the start of a burst (see pumpSpliced):
// a bulk transfer copies at most this much per burst.
inline constexpr std::size_t kSmallRead = 16 * 1024;

// One block per worker thread, shared by every connection of that worker: it holds data
// only between a read and the write that follows it, with no wait in between.
inline char* workerBlock() {
  thread_local std::unique_ptr<char[]> block;
  if (!block) block.reset(new char[kBlock]);
  return block.get();
}

#ifdef VELTRANE_SPLICE
// The two ends of a pipe.
struct PipeFds {
  int read = -1, write = -1;
  bool large = false;  // enlarged to kLargePipeBytes
};

inline constexpr std::size_t kPipesKept = 8;  // empty pipes a worker keeps for reuse

// A bulk transfer moves a pipe's fill per pair of splices: a pipe four times the system's
// default (64 KiB) takes about a third of the splices per gigabyte, and fewer wake-ups. Only the
// first pipes of each worker are enlarged: the kernel counts pipe pages per user, and past a
// soft limit an unprivileged user's new pipes shrink to two pages, so a daemon with many
// busy connections must not spend that allowance on a few of them.
inline constexpr int kLargePipeBytes = 256 * 1024;
inline constexpr std::size_t kLargePipes = kPipesKept;  // per worker

// What one splice asks the sender's socket for: as much as the largest pipe holds.
inline constexpr std::size_t kSpliceAsk = kLargePipeBytes;

// A worker's empty pipes. A direction holds a pipe only while it moves bytes; between
// bursts it gives it back here, so idle connections cost no descriptors beyond their
// sockets and a busy one takes and returns its pipe without a system call.
inline std::vector<PipeFds>& workerPipes() {
  thread_local std::vector<PipeFds> pipes;
  return pipes;
}

// The enlarged pipes a worker has open, kept or lent.
inline std::size_t& workerLargePipes() {
  thread_local std::size_t count = 0;
  return count;
}

inline void closePipe(PipeFds p) {
  ::close(p.read);
  ::close(p.write);
  if (p.large && workerLargePipes() > 0) --workerLargePipes();
}

// The pipe a direction uses while it has bytes on the way.
class PipeLease {
 public:
  PipeLease() = default;
  PipeLease(const PipeLease&) = delete;
  PipeLease& operator=(const PipeLease&) = delete;
  ~PipeLease() { release(inPipe_ == 0); }

  bool held() const { return fds_.read >= 0; }
  // Takes a kept pipe or makes one; false when the system gives none. A new pipe is enlarged
  // while the worker has fewer large ones than its share; one the system will not enlarge
  // (the user's allowance is spent) keeps its default size.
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
    if (workerLargePipes() < kLargePipes && ::fcntl(fds[1], F_SETPIPE_SZ, kLargePipeBytes) >= kLargePipeBytes) {
      fds_.large = true;
      ++workerLargePipes();
    }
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

// One connection's relay. Streams follow the interface described in tunnel/stream.h.
template <class Client, class Backend>
class StreamRelay final : public std::enable_shared_from_this<StreamRelay<Client, Backend>>, IdleEntry, DrainEntry {
 public:
  static constexpr bool kPlainPair = std::is_same_v<Client, PlainStream> && std::is_same_v<Backend, PlainStream>;

  StreamRelay(Client client, Backend backend, RelayEnded ended, const RelayOptions& opts)
      : client_(std::move(client)), backend_(std::move(backend)), ended_(std::move(ended)), opts_(opts) {
    up_.copying = down_.copying = !kPlainPair;
  }
  StreamRelay(const StreamRelay&) = delete;
  StreamRelay& operator=(const StreamRelay&) = delete;

  // Runs when the last wait has completed: after the closes when the relay ended.
  ~StreamRelay() {
    if (finished_ && ended_) ended_(outcome_);
  }

  // Both directions first read what there is: every wait then follows a read that found the
  // socket empty. A TLS client stream whose handshake has not run yet runs it inside its first
  // read or write; a failed handshake ends the relay like any other error. A plain backend that
  // the reactor last saw with nothing to read (the readiness that ended its connect) is waited
  // on at once instead: its first read could only say it would block.
  void start() {
    if (opts_.drainable) list(opts_.owner);
    if (opts_.idleSeconds > 0) watchIdle(opts_.idleSeconds);
    if (backendQuiet()) {
      waitOn(down_, *down_.from, true);
    } else {
      resume(down_, {});
    }
    if (!finished_) resume(up_, {});
  }

 private:
  enum class Phase { Moving, Closing, Ended };  // Closing: its half-close waits to be written

  template <class From, class To>
  struct Way {
    Way(From* f, To* t, bool u) : from(f), to(t), up(u) {}
    From* from;
    To* to;
    bool up;  // client to backend
    Phase phase = Phase::Moving;
    bool waitingOnWriter = false;  // its pending wait is for the writer
    bool copying = true;
    ReadyWait wait;  // the one wait a direction has pending at a time
    // Copying: what the receiver did not take; nothing more is read until it has gone out,
    // so that the sender feels the back-pressure.
    std::unique_ptr<char[]> rest;
    std::size_t restLen = 0, restOff = 0;
#ifdef VELTRANE_SPLICE
    // Splicing: the pipe, held only while bytes are on the way; whether the next burst
    // starts with a copied read (see pumpSpliced), and what the current burst has moved.
    PipeLease pipe;
    bool smallFirst = true;
    std::size_t burst = 0;
#endif
  };

  // Waits until the stream may make progress for the direction's next read (or write); known:
  // the stream's last call found the socket without data (or room), so only what comes from
  // now on may end the wait.
  template <class W, class S>
  void waitOn(W& w, S& stream, bool reading, bool known = true) {
    asio::ip::tcp::socket* socket = nullptr;
    asio::socket_base::wait_type type = asio::socket_base::wait_read;
    if (std::error_code failed = stream.waitTarget(reading, socket, type)) {  // a failed stream
      return failedOn(static_cast<const void*>(&stream) == static_cast<const void*>(&client_), failed);
    }
    // The client's direction reads the client again: its wait meets the client's errors too.
    if (reading && w.up && watchingClient_) endClientWatch();
    w.wait.start(*socket, type, known, this->shared_from_this(), &resumeWay<W>, &w);
    w.waitingOnWriter = !reading;
    // The sockets that no wait of a direction watches now: the client while the client's
    // direction waits for the backend to take its bytes, and, once one direction has ended,
    // the remaining direction's writer while it waits to read.
    if (!reading && w.up) {
      watchHangup(true);
    } else if (reading && otherOf(w).phase == Phase::Ended) {
      watchHangup(!w.up);
    }
  }

  Way<Backend, Client>& otherOf(const Way<Client, Backend>& w) {
    if constexpr (std::is_same_v<Client, Backend>) {
      if (&w == &down_) return up_;
    }
    return down_;
  }
  Way<Client, Backend>& otherOf(const Way<Backend, Client>&)
    requires(!std::is_same_v<Client, Backend>)
  {
    return up_;
  }

  bool backendQuiet() {
    if constexpr (std::is_same_v<Backend, PlainStream>) {
      return NothingToRead(backend_.socket());
    } else {
      return false;
    }
  }

  template <class W>
  static void resumeWay(void* self, void* way, const std::error_code& ec) {
    static_cast<StreamRelay*>(self)->resume(*static_cast<W*>(way), ec);
  }

  // A wait ended: a failed wait (a closed socket among them) ends the relay, as does a
  // direction still waiting when the other one has already ended it.
  template <class W>
  void resume(W& w, const std::error_code& ec) {
    if (finished_) return finish();
    if (ec) return failedOn(w.up != w.waitingOnWriter, ec);  // the side whose socket it waited on
    noteActivity();
    if (w.phase == Phase::Closing) return halfClose(w);
#ifdef VELTRANE_SPLICE
    if constexpr (kPlainPair) {
      if (!w.copying) return pumpSpliced(w);
    }
#endif
    pumpCopied(w);
  }

  // The first direction to end closes the backend and then the client; that wakes the
  // other direction's wait, which then ends too. The pipes go back at once, not when the
  // last wait has completed, so that other connections of this worker can take them.
  void finish() {
    if (finished_) return;
    finished_ = true;
    unlist();
    if (watchingIdle_) IdleSweep::Of(executor_).forget(*this);
    // Ended by a side's end of stream, the other side's peer may still be sending, with the
    // end of what it was sent not yet acknowledged: its close lingers rather than reset it.
    if (noted_ && (outcome_.end == RelayEnd::ClientClosed || outcome_.end == RelayEnd::BackendClosed)) {
      backend_.closeAfterEnd();
      client_.closeAfterEnd();
    } else {
      backend_.close();
      client_.close();
    }
    up_.rest.reset();
    down_.rest.reset();
#ifdef VELTRANE_SPLICE
    up_.pipe.release(up_.pipe.inPipe() == 0);
    down_.pipe.release(down_.pipe.inPipe() == 0);
#endif
  }

  void idleExpired() override {
    note(RelayEnd::IdleTimeout);
    finish();
  }

  void endForDrain() override {
    note(RelayEnd::Drained);
    finish();
  }

  // The first cause of the end is the one the outcome names; later ones are its echoes.
  void note(RelayEnd end, std::error_code ec = {}) {
    if (noted_) return;
    noted_ = true;
    outcome_.end = end;
    outcome_.error = ec;
  }

  // A failure on one side's stream or socket ends the relay.
  void failedOn(bool clientSide, const std::error_code& ec) {
    note(clientSide ? RelayEnd::ClientFailed : RelayEnd::BackendFailed, ec);
    finish();
  }

  // The relay's loop, from whichever stream still has a socket.
  bool findExecutor() {
    if (executor_) return true;
    asio::ip::tcp::socket* socket = nullptr;
    asio::socket_base::wait_type type = asio::socket_base::wait_read;
    if (!client_.waitTarget(true, socket, type) || !backend_.waitTarget(true, socket, type)) {
      executor_ = socket->get_executor();
      return true;
    }
    return false;
  }

  void watchIdle(std::uint32_t seconds) {
    if (!findExecutor()) return;
    IdleSweep::Of(executor_).watch(*this, seconds, executor_);
    watchingIdle_ = true;
  }

  // The end of a direction: the end of stream ends the relay, or with half-close only the
  // direction, whose writer is then closed for writing.
  template <class W>
  void ended(W& w) {
    note(w.up ? RelayEnd::ClientClosed : RelayEnd::BackendClosed);
    if (!opts_.halfClose) return finish();
#ifdef VELTRANE_SPLICE
    w.pipe.release(true);  // drained before every read, so it is empty here
#endif
    w.rest.reset();
    if (otherOf(w).phase == Phase::Ended) return finish();
    if (!watchingIdle_) watchIdle(kHalfClosedIdleSeconds);
    w.phase = Phase::Closing;
    halfClose(w);
  }

  // Ends writing towards the direction's writer; a TLS writer may first need room for its
  // close_notify. The other direction's writer (this one's reader) is watched from now on.
  template <class W>
  void halfClose(W& w) {
    std::error_code ec;
    w.to->shutdownWrite(ec);
    if (ec == asio::error::would_block) return waitOn(w, *w.to, false);
    if (ec) return failedOn(!w.up, ec);
    w.phase = Phase::Ended;
    (w.up ? shutToBackend_ : shutToClient_) = true;
    if (otherOf(w).phase == Phase::Ended) return finish();
    if (!otherOf(w).waitingOnWriter) watchHangup(w.up);
  }

  // What a socket's state says of its peer.
  enum class Peer { There, Gone, Settled };

  // Starts the wait for an error or a hang-up on one side's socket, once for the relay's life.
  void watchHangup(bool clientSide) {
    bool& started = clientSide ? watchingClient_ : watchingBackend_;
    if (started || finished_) return;
    asio::ip::tcp::socket* socket = nullptr;
    asio::socket_base::wait_type type = asio::socket_base::wait_read;
    if (clientSide ? client_.waitTarget(true, socket, type) : backend_.waitTarget(true, socket, type)) return;
    started = true;
    // The reactor reports a change only while a wait is pending: a peer gone before this
    // wait began shows in the socket's state alone.
    Peer peer = peerOf(socket->native_handle(), clientSide);
    if (peer == Peer::Gone) return gone(socket->native_handle(), clientSide);
    if (peer == Peer::Settled) return;
    // Only the client's watch is ever ended early (see endClientWatch).
    socket->async_wait(asio::socket_base::wait_error,
                       asio::bind_cancellation_slot(clientSide ? clientWatch_.slot() : asio::cancellation_slot(),
                                                    [self = this->shared_from_this(), clientSide](const std::error_code& ec) {
                                                      self->hangupSeen(clientSide, ec);
                                                    }));
  }

  // Ends the watch for errors on the client's socket, begun while the client's direction
  // waited for the backend to take its bytes, once that direction waits to read the client
  // again. While a wait for errors is pending on a socket the reactor re-arms its registration
  // (an epoll_ctl on Linux) for every wait to read it; the next wait for room at the backend
  // begins the watch anew. A watch that has completed already is not touched by the signal.
  void endClientWatch() {
    clientWatch_.emit(asio::cancellation_type::total);
    watchingClient_ = false;
  }

  // Urgent data, or the peer's end after our own half-close towards it, also wake the wait;
  // that state stays, so a new wait would only wake at once again. The watch ends there: the
  // direction reading the socket still meets any error, and the idle limit bounds the rest.
  void hangupSeen(bool clientSide, const std::error_code& ec) {
    if (ec || finished_) return;  // closed by finish, which ended the relay already, or ended early
    asio::ip::tcp::socket* socket = nullptr;
    asio::socket_base::wait_type type = asio::socket_base::wait_read;
    if (std::error_code failed =
            clientSide ? client_.waitTarget(true, socket, type) : backend_.waitTarget(true, socket, type)) {
      return failedOn(clientSide, failed);
    }
    if (peerOf(socket->native_handle(), clientSide) == Peer::Gone) gone(socket->native_handle(), clientSide);
  }

  // A side's peer went away: a pending error (a reset) is a failure, a plain hang-up its close.
  void gone(int fd, bool clientSide) {
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err != 0) {
      return failedOn(clientSide, std::error_code(err, std::system_category()));
    }
    note(clientSide ? RelayEnd::ClientClosed : RelayEnd::BackendClosed);
    finish();
  }

  // Gone: an error on the socket, or a hang-up that is not just the peer's end after our own
  // half-close towards it. A peer's end of stream alone is no hang-up: it may still read, and
  // what it sent before is still to be relayed. Settled: a state that a wait would report at
  // once and that says nothing more.
  Peer peerOf(int fd, bool clientSide) {
    pollfd p{fd, POLLIN | POLLPRI, 0};
    if (::poll(&p, 1, 0) != 1) return Peer::There;
    if ((p.revents & (POLLERR | POLLNVAL)) != 0) return Peer::Gone;
    if ((p.revents & POLLHUP) != 0) return (clientSide ? shutToClient_ : shutToBackend_) ? Peer::Settled : Peer::Gone;
    if ((p.revents & POLLPRI) != 0) return Peer::Settled;
    return Peer::There;
  }

  // Bytes read from the direction's sender: one add per read.
  template <class W>
  void count(const W& w, std::size_t n) {
    (w.up ? outcome_.up : outcome_.down) += n;
  }

  // Sends what the receiver did not take of an earlier read, before anything else goes. False
  // when some is still left (a wait for room is then pending) or the relay failed.
  template <class W>
  bool sendRest(W& w) {
    if (!w.rest) return true;
    std::error_code ec;
    std::size_t put = w.to->writeSome(w.rest.get() + w.restOff, w.restLen - w.restOff, ec);
    if (ec && ec != asio::error::would_block) {
      failedOn(!w.up, ec);
      return false;
    }
    w.restOff += put;
    if (w.restOff < w.restLen) {
      waitOn(w, *w.to, false, w.to->full());
      return false;
    }
    w.rest.reset();
    return true;
  }

  // One read of at most ask bytes into the worker's block and its send; what the receiver
  // does not take is kept on the heap for sendRest. read: what the read returned. False when
  // the direction stops here: a wait is then pending, or the direction or the relay ended.
  template <class W>
  bool copyOnce(W& w, std::size_t ask, std::size_t& read) {
    std::error_code ec;
    char* block = workerBlock();
    std::size_t n = read = w.from->readSome(block, ask, ec);
    if (ec == asio::error::would_block) {
      waitOn(w, *w.from, true);
      return false;
    }
    if (ec == asio::error::eof) {
      ended(w);
      return false;
    }
    if (ec) {
      failedOn(w.up, ec);
      return false;
    }
    count(w, n);
    std::size_t put = w.to->writeSome(block, n, ec);
    if (ec && ec != asio::error::would_block) {
      failedOn(!w.up, ec);
      return false;
    }
    if (put < n) {
      w.restLen = n - put;
      w.restOff = 0;
      w.rest.reset(new char[w.restLen]);
      std::memcpy(w.rest.get(), block + put, w.restLen);
      waitOn(w, *w.to, false, w.to->full());
      return false;
    }
    return true;
  }

  // Moves bytes until the direction has to wait (a wait is then pending) or the relay ends.
  template <class W>
  void pumpCopied(W& w) {
    if (w.to->unsent()) {  // what the writer took and its socket has not, before anything else
      std::error_code ec;
      w.to->flush(ec);
      if (ec == asio::error::would_block) return waitOn(w, *w.to, false);
      if (ec) return failedOn(!w.up, ec);
    }
    if (!sendRest(w)) return;
    for (;;) {
      std::size_t n = 0;
      if (!copyOnce(w, kBlock, n)) return;
      if (w.to->unsent()) return waitOn(w, *w.to, false);
      // A read that found the socket empty is followed by a wait, not by one more read
      // that could only report it would block. The peer's end of stream may have come with
      // the last bytes, though, and no new readiness would then follow: the wait looks at
      // the socket's state first.
      if (w.from->drained()) return waitOn(w, *w.from, true, false);
    }
  }

#ifdef VELTRANE_SPLICE
  // The pipe is taken once the sender has something to say and given back when it has
  // nothing more for now, so an idle connection holds no pipe.
  //
  // A small message costs fewer system calls copied than spliced: a recv that comes back
  // short has emptied the socket, so the send follows and then the wait, where a splice into
  // the pipe, one out of it and one more that says the socket is empty are needed (a short
  // splice proves nothing: the pipe's slots may have filled first). So a burst that follows
  // small ones starts with a copied read of at most kSmallRead bytes; a full one means more
  // is there, and the rest of the burst is spliced. A spliced burst that moved less than
  // kSmallRead makes the next one start copied again; the bursts of a bulk transfer are
  // larger, so each is spliced from its start. What the receiver did not take of a copied
  // read goes out first, as on the copy path, and no pipe is held meanwhile.
  template <class W>
  void pumpSpliced(W& w) {
    PipeLease& pipe = w.pipe;
    if (!sendRest(w)) return;
    if (w.smallFirst && !pipe.held()) {
      std::size_t n = 0;
      bool sent = copyOnce(w, kSmallRead, n);
      if (n == kSmallRead) {  // more may be there: splice the rest of this burst
        w.smallFirst = false;
        w.burst = n;
      }
      if (!sent) return;
      // Short: the socket is empty, but its peer's end may have come with these bytes.
      if (w.from->drained()) return waitOn(w, *w.from, true, false);
    }
    for (;;) {
      std::size_t& inPipe = pipe.inPipe();
      while (inPipe > 0) {
        ssize_t put = ::splice(pipe.readEnd(), nullptr, w.to->fd(), nullptr, inPipe, kSpliceFlags);
        if (put > 0) {
          inPipe -= static_cast<std::size_t>(put);
          continue;
        }
        if (put < 0 && errno == EINTR) continue;
        if (put == 0) return failedOn(!w.up, asio::error::broken_pipe);
        if (errno != EAGAIN) return failedOn(!w.up, std::error_code(errno, std::system_category()));
        return waitOn(w, *w.to, false);
      }
      if (!pipe.held() && !pipe.take()) {
        w.copying = true;  // out of descriptors for a pipe: copy instead
        return pumpCopied(w);
      }
      ssize_t n = ::splice(w.from->fd(), nullptr, pipe.writeEnd(), nullptr, kSpliceAsk, kSpliceFlags);
      if (n == 0) {  // end of stream
        w.from->endRead();
        return ended(w);
      }
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN) return failedOn(w.up, std::error_code(errno, std::system_category()));
        pipe.release(true);  // drained above before every read, so it is empty here
        w.smallFirst = w.burst < kSmallRead;
        w.burst = 0;
        return waitOn(w, *w.from, true);
      }
      inPipe = static_cast<std::size_t>(n);
      w.burst += inPipe;
      count(w, inPipe);
    }
  }
#endif

  Client client_;
  Backend backend_;
  RelayEnded ended_;
  RelayOptions opts_;
  RelayOutcome outcome_;
  bool noted_ = false;  // outcome_.end holds the first cause
  Way<Client, Backend> up_{&client_, &backend_, true};     // client to backend
  Way<Backend, Client> down_{&backend_, &client_, false};  // backend to client
  asio::any_io_executor executor_;
  bool finished_ = false;
  bool watchingIdle_ = false;
  bool watchingClient_ = false, watchingBackend_ = false;  // the watch for errors has begun
  asio::cancellation_signal clientWatch_;                    // ends the client's watch early
  bool shutToClient_ = false, shutToBackend_ = false;      // our half-close went out
};

}  // namespace relay_detail

// Copies both ways until the first direction ends (end of stream or any error), then closes
// the backend and then the client; opts may let the other direction go on after an end of
// stream, and end a relay that stays idle. Returns at once: the relay lives on the streams'
// worker until both directions have finished, and then calls ended (when given) with what it
// moved and how it ended.
template <class Client, class Backend>
void Relay(Client client, Backend backend, const RelayOptions& opts, RelayEnded ended = {}) {
  auto relay = std::make_shared<relay_detail::StreamRelay<Client, Backend>>(std::move(client), std::move(backend),
                                                                             std::move(ended), opts);
  relay->start();
}

// Ends every drainable relay of the calling worker thread, each with its outcome (Drained),
// as a drain that ran out of time does; the streams close now, the ended callbacks follow once
// their pending waits have completed on the worker.
inline void EndRelaysForDrain() {
  while (relay_detail::DrainEntry* r = relay_detail::DrainEntry::headOf()) r->endForDrain();
}

// Ends the drainable relays of the calling worker thread whose owner is owner, each with its
// outcome (Drained): what a tunnel removed by a reload does to its connections once the drain
// time has passed. The owner must be alive, so that no other relay can carry its address.
inline void EndRelaysOf(const void* owner) { relay_detail::DrainEntry::endOf(owner); }

}  // namespace veltrane
