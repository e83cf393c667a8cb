// The relay's wait for a socket to become readable or writable, with no system call per wait.
//
// Asio's async_wait re-arms the socket's registration on every wait (an epoll_ctl on Linux),
// because it cannot know whether the socket turned ready before the wait began. The relay
// knows: it waits only after the socket said it would block (or a read came back short, or
// a send took less than it was given). A ReadyWait then joins the reactor's own queue of
// operations for that socket, as Asio's reads do, and the socket stays registered as it was
// when it opened: edge-triggered epoll on Linux, kqueue with EV_CLEAR on FreeBSD. Readiness
// that comes after the wait began is a new edge, which the reactor hands to the queued wait;
// the worker runs one thread, so no edge can be taken between the would-block and the wait.
//
// A read that came back short leaves one question: the peer's end of stream (FIN, or a
// reset) may have come with the last bytes, and then no new edge follows. On Linux the first
// such wait on a socket adds EPOLLRDHUP to its registration (the one epoll_ctl, which also
// reports what is already there); from then on every readiness the reactor takes for the
// socket carries the end's bit, and the reactor keeps the bits of the socket's last event.
// A later wait after a short read reads them: an end already there resumes the wait at once,
// without a system call; none there means any end still to come is a new edge. Elsewhere
// (kqueue) such a wait goes through Asio's async_wait, which looks at the socket first, as
// does every wait where the reactor is another (io_uring, or an Asio whose internals this
// was not written against).
//
// Coroutines (a handshake, a dial) wait the same way with WaitAfterWouldBlock:
// the wait joins the reactor's queue, and a cancellation, as the other side of a deadline's race
// sends, ends it with operation_aborted as it would end Asio's own wait.
#pragma once

#include <asio.hpp>
#include <memory>
#include <system_error>

#if !defined(VELTRANE_ASIO_WAITS) && (defined(ASIO_HAS_EPOLL) || defined(ASIO_HAS_KQUEUE)) && \
    !defined(ASIO_HAS_IO_URING_AS_DEFAULT) && !defined(ASIO_HAS_IOCP) && ASIO_VERSION >= 102200 && ASIO_VERSION < 103000
#define VELTRANE_REACTOR_WAITS 1
#if defined(ASIO_HAS_EPOLL)
#define VELTRANE_REMEMBERED_ENDS 1  // the reactor's last event bits of a socket tell a pending end
#endif
#endif

namespace veltrane {

class ReadyWait
#ifdef VELTRANE_REACTOR_WAITS
    : asio::detail::reactor_op
#endif
{
 public:
  // Called on the socket's loop when the socket is ready, or with operation_aborted once it
  // has been closed; owner is what start was given, kept alive until then.
  using Resume = void (*)(void* owner, void* arg, const std::error_code& ec);

  ReadyWait();
  ReadyWait(const ReadyWait&) = delete;
  ReadyWait& operator=(const ReadyWait&) = delete;
  ~ReadyWait() = default;

  // Waits for type (read, write; error waits belong to Asio) on socket; known: the socket
  // said it would block since the last readiness, so only a new edge may wake the wait; not
  // known for a read: the last read came back short (see above).
  // One wait at a time, and every socket it waits on belongs to the same loop.
  void start(asio::ip::tcp::socket& socket, asio::socket_base::wait_type type, bool known,
             std::shared_ptr<void> owner, Resume resume, void* arg);

 private:
#ifdef VELTRANE_REACTOR_WAITS
  void resumeWith(const std::error_code& ec);
  void resumeSoon(asio::ip::tcp::socket& socket);
  static status perform(reactor_op* base);
  static void complete(void* owner, asio::detail::scheduler_operation* base, const asio::error_code& ec, std::size_t);
  bool speculating_ = false;  // inside the reactor's first attempt, before the wait is queued
  asio::detail::reactor* reactor_ = nullptr;  // of the loop this wait serves
#endif
  std::shared_ptr<void> owner_;
  Resume resume_ = nullptr;
  void* arg_ = nullptr;
};

// Waits for type (read or write) on a socket that said it would block since the last
// readiness (an OpenSSL call that wanted to read or write, a connect in progress, a look
// that found nothing). Only a new edge ends it, so the wait costs no system call where the reactor allows
// it; elsewhere it is Asio's async_wait. Everything the caller looked at must have been seen
// on the socket's own loop since its last turn, with no other handler run in between.
asio::awaitable<std::error_code> WaitAfterWouldBlock(asio::ip::tcp::socket& socket, asio::socket_base::wait_type type);

// The wait for a connect under way on a socket that has not waited to write yet: where the
// end's bit is kept (see above), it joins the registration with the write readiness this
// wait adds (the one epoll_ctl either way), so the socket's first wait after a short read
// costs none of its own.
asio::awaitable<std::error_code> WaitForConnect(asio::ip::tcp::socket& socket);

// Whether the reactor's last look at the socket found nothing to read and no end, where that is
// known: the end's bit is in its registration (a connect's wait adds it) and the bits of its
// last event are kept. Any byte or end from then on is a new edge, so a first read could only
// say it would block and a wait may take its place. False where it is not known: no event yet,
// or a reactor that keeps no bits.
bool NothingToRead(asio::ip::tcp::socket& socket);

// Tells Asio that a socket assigned from a descriptor born here non-blocking and closed on exec
// (socket with SOCK_NONBLOCK | SOCK_CLOEXEC) is non-blocking, so that its first wait
// sets the mode no second time, and has no duplicate, so that its close needs no epoll_ctl.
void BornNonBlocking(asio::ip::tcp::socket& socket);

// Tells Asio that an accepted socket has no duplicate, so that its close needs no epoll_ctl:
// Asio takes every socket its accept assigns for one that may have. The caller vouches that no
// other descriptor refers to it (see CloseConnectionSocket in stream.h for why none does).
void AcceptedAlone(asio::ip::tcp::socket& socket);

}  // namespace veltrane
