// The relay's waits queued on the reactor's own per-socket operations (see ready_wait.h).
#include "tunnel/ready_wait.h"

#include <utility>

#include "tunnel/asio_common.h"

#ifdef VELTRANE_REMEMBERED_ENDS
#include <sys/epoll.h>

#include <cstdint>
#include <type_traits>
#endif

namespace veltrane {
namespace {

#ifdef VELTRANE_REACTOR_WAITS
using Reactor = asio::detail::reactor;
using TcpSocketBase = asio::basic_socket<asio::ip::tcp, asio::any_io_executor>;

// The socket's reactor state is held by a protected member; a pointer to it, formed inside a
// derived class, reads it from any socket without a cast of the socket itself.
struct ImplAccess : asio::ip::tcp::socket {
  static constexpr auto kImpl = &ImplAccess::impl_;
};

// The reactor of the socket's loop.
Reactor& reactorOf(asio::ip::tcp::socket& socket) {
  return asio::use_service<Reactor>(asio::query(socket.get_executor(), asio::execution::context));
}

// Ends a queued wait whose coroutine was cancelled, as Asio's own waits are ended: the
// reactor completes the operations of the socket that carry this object as their key.
struct QueuedCancel {
  QueuedCancel(Reactor* r, Reactor::per_descriptor_data* d, asio::detail::socket_type fd, int type)
      : reactor(r), data(d), descriptor(fd), opType(type) {}
  Reactor* reactor;
  Reactor::per_descriptor_data* data;
  asio::detail::socket_type descriptor;
  int opType;
  void operator()(asio::cancellation_type_t type) {
    if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                 asio::cancellation_type::total)) != asio::cancellation_type::none) {
      reactor->cancel_ops_by_key(descriptor, *data, opType, this);
    }
  }
};

// A coroutine's wait in the reactor's queue: done at the first readiness after it was queued
// (the reactor's attempt while queueing finds nothing, see ReadyWait::perform).
template <class Handler>
class QueuedWait final : public asio::detail::reactor_op {
 public:
  explicit QueuedWait(Handler h) : reactor_op(asio::error_code(), &QueuedWait::perform, &QueuedWait::complete),
                                   handler_(std::move(h)) {}
  bool speculating = false;
  asio::cancellation_slot slot;  // connected while a cancellation could still reach the wait

 private:
  static status perform(reactor_op* base) { return static_cast<QueuedWait*>(base)->speculating ? not_done : done; }
  static void complete(void* owner, asio::detail::scheduler_operation* base, const asio::error_code&, std::size_t) {
    std::unique_ptr<QueuedWait> self(static_cast<QueuedWait*>(base));
    // The cancellation handler points at this wait's socket: it goes before the coroutine
    // runs on (and may close the socket), while the handler still holds the slot's owner.
    if (self->slot.is_connected()) self->slot.clear();
    if (owner == nullptr) return;  // the loop is being destroyed: the handler goes unrun
    Handler handler = std::move(self->handler_);
    std::error_code ec = self->ec_;
    self.reset();
    std::move(handler)(ec);
  }
  Handler handler_;
};

// Queues a coroutine's wait of opType on the socket whose implementation is impl.
template <class Impl>
auto queuedWait(Reactor& reactor, Impl& impl, int opType) {
  return asio::async_initiate<decltype(kNoThrow), void(std::error_code)>(
      [&reactor, &impl, opType](auto handler) {
        asio::cancellation_slot slot = asio::get_associated_cancellation_slot(handler);
        auto* op = new QueuedWait<decltype(handler)>(std::move(handler));
        if (slot.is_connected()) {
          op->slot = slot;
          op->cancellation_key_ = &slot.template emplace<QueuedCancel>(&reactor, &impl.reactor_data_, impl.socket_, opType);
        }
        // Completed or not, the operation only runs from the loop, after this returns.
        op->speculating = true;
        reactor.start_op(opType, impl.socket_, impl.reactor_data_, op, false, true);
        op->speculating = false;
      },
      kNoThrow);
}
#endif

#ifdef VELTRANE_REMEMBERED_ENDS
// The reactor's per-socket state keeps the registered events and the bits of the socket's last
// event in members of its own. A pointer to a member named in an explicit instantiation is
// formed without the access check, which is how these two are reached.
using DescriptorState = std::remove_pointer_t<Reactor::per_descriptor_data>;
using Operation = asio::detail::scheduler_operation;

template <class Tag, typename Tag::Type kMember>
struct Reach {
  friend constexpr typename Tag::Type reached(Tag) { return kMember; }
};
struct RegisteredEvents {
  using Type = std::uint32_t DescriptorState::*;
  friend constexpr Type reached(RegisteredEvents);
};
struct LastEvents {
  using Type = unsigned int Operation::*;
  friend constexpr Type reached(LastEvents);
};
template struct Reach<RegisteredEvents, &DescriptorState::registered_events_>;
template struct Reach<LastEvents, &Operation::task_result_>;

std::uint32_t& registeredEvents(DescriptorState& state) { return state.*reached(RegisteredEvents{}); }
// The state is the reactor's operation for the socket, a private base: the C-style cast is
// the conversion the language allows to such a base.
unsigned int& lastEvents(DescriptorState& state) { return ((Operation*)&state)->*reached(LastEvents{}); }

constexpr std::uint32_t kEndEvents = EPOLLRDHUP | EPOLLHUP | EPOLLERR;
#endif

}  // namespace

#ifdef VELTRANE_REACTOR_WAITS
ReadyWait::ReadyWait() : reactor_op(asio::error_code(), &ReadyWait::perform, &ReadyWait::complete) {}

// The reactor's first attempt, made before the wait is queued, finds nothing to do: the
// caller has just seen the socket would block. Any later call comes from an edge.
asio::detail::reactor_op::status ReadyWait::perform(reactor_op* base) {
  return static_cast<ReadyWait*>(base)->speculating_ ? not_done : done;
}

void ReadyWait::complete(void* owner, asio::detail::scheduler_operation* base, const asio::error_code&, std::size_t) {
  auto* self = static_cast<ReadyWait*>(base);
  if (owner == nullptr) {
    // The loop is being destroyed with the wait queued: nothing runs, the owner goes.
    std::shared_ptr<void> gone = std::move(self->owner_);
    return;
  }
  self->resumeWith(self->ec_);
}
#else
ReadyWait::ReadyWait() = default;
#endif

void ReadyWait::start(asio::ip::tcp::socket& socket, asio::socket_base::wait_type type, bool known,
                      std::shared_ptr<void> owner, Resume resume, void* arg) {
  owner_ = std::move(owner);
  resume_ = resume;
  arg_ = arg;
#ifdef VELTRANE_REMEMBERED_ENDS
  if (!known && type == asio::socket_base::wait_read) {
    auto& impl = (socket.*ImplAccess::kImpl).get_implementation();
    if (DescriptorState* state = impl.reactor_data_; state != nullptr && registeredEvents(*state) != 0) {
      if ((registeredEvents(*state) & EPOLLRDHUP) != 0) {
        // Every event since the end's bit was added carries it: the last one tells.
        if ((lastEvents(*state) & kEndEvents) != 0) return resumeSoon(socket);
        known = true;
      } else {
        // The first such wait on this socket: the end's bit joins the registration, and the
        // reactor's re-arm for a wait that may not look first (one epoll_ctl, as async_wait's)
        // reports what is already there. Bits the state kept from before, of an earlier
        // socket it served among them, say nothing of this one's end.
        registeredEvents(*state) |= EPOLLRDHUP;
        lastEvents(*state) = 0;
        ec_ = asio::error_code();
        if (reactor_ == nullptr) reactor_ = &reactorOf(socket);
        reactor_->start_op(Reactor::read_op, impl.socket_, impl.reactor_data_, this, true, false);
        return;
      }
    }
  }
#endif
#ifdef VELTRANE_REACTOR_WAITS
  if (known && type != asio::socket_base::wait_error) {
    ec_ = asio::error_code();
    auto& impl = (socket.*ImplAccess::kImpl).get_implementation();
    // Looked up once: a wait serves the sockets of one loop for its life.
    if (reactor_ == nullptr) reactor_ = &reactorOf(socket);
    speculating_ = true;
    reactor_->start_op(type == asio::socket_base::wait_write ? Reactor::write_op : Reactor::read_op, impl.socket_,
                       impl.reactor_data_, this, true, true);
    speculating_ = false;
    return;
  }
#else
  (void)known;
#endif
  // The handler holds the owner, so that a loop destroyed with the wait pending lets it go.
  socket.async_wait(type, [keep = std::move(owner_), resume, arg](const std::error_code& ec) {
    resume(keep.get(), arg, ec);
  });
}

#ifdef VELTRANE_REACTOR_WAITS
// The owner is taken out first: resume may start the next wait on this same object, and the
// owner's last reference may be the one that ends it (and this wait with it) on return.
void ReadyWait::resumeWith(const std::error_code& ec) {
  std::shared_ptr<void> keep = std::move(owner_);
  resume_(keep.get(), arg_, ec);
}

// Readiness already there resumes the wait from the loop, not from inside the caller, as a
// completed wait would; the handler holds the owner, as async_wait's does.
void ReadyWait::resumeSoon(asio::ip::tcp::socket& socket) {
  asio::post(socket.get_executor(), [keep = std::move(owner_), resume = resume_, arg = arg_] {
    resume(keep.get(), arg, std::error_code());
  });
}
#endif

asio::awaitable<std::error_code> WaitAfterWouldBlock(asio::ip::tcp::socket& socket, asio::socket_base::wait_type type) {
#ifdef VELTRANE_REACTOR_WAITS
  if (type != asio::socket_base::wait_error) {
    auto& impl = (socket.*ImplAccess::kImpl).get_implementation();
    auto [ec] = co_await queuedWait(reactorOf(socket), impl,
                                    type == asio::socket_base::wait_write ? Reactor::write_op : Reactor::read_op);
    co_return ec;
  }
#endif
  auto [ec] = co_await socket.async_wait(type, kNoThrow);
  co_return ec;
}

asio::awaitable<std::error_code> WaitForConnect(asio::ip::tcp::socket& socket) {
#ifdef VELTRANE_REMEMBERED_ENDS
  auto& impl = (socket.*ImplAccess::kImpl).get_implementation();
  // Only where the wait's re-arm is sure to follow (registered, not for writing yet), so that
  // the kept bits never claim an end's bit the kernel was not given.
  if (DescriptorState* state = impl.reactor_data_;
      state != nullptr && registeredEvents(*state) != 0 && (registeredEvents(*state) & EPOLLOUT) == 0) {
    registeredEvents(*state) |= EPOLLRDHUP;
    lastEvents(*state) = 0;  // bits kept from an earlier socket this state served say nothing
  }
#endif
  return WaitAfterWouldBlock(socket, asio::socket_base::wait_write);
}

bool NothingToRead(asio::ip::tcp::socket& socket) {
#ifdef VELTRANE_REMEMBERED_ENDS
  auto& impl = (socket.*ImplAccess::kImpl).get_implementation();
  DescriptorState* state = impl.reactor_data_;
  if (state == nullptr || (registeredEvents(*state) & EPOLLRDHUP) == 0) return false;
  // A connected socket's event always carries the room to write: none at all means no event
  // since the bits were last cleared.
  const unsigned int last = lastEvents(*state);
  return last != 0 && (last & (EPOLLIN | EPOLLPRI | kEndEvents)) == 0;
#else
  (void)socket;
  return false;
#endif
}

#ifdef VELTRANE_REACTOR_WAITS
namespace {

// Asio takes an assigned descriptor (an accepted one among them) for one that may have a
// duplicate, and removes it from the epoll set when it closes (one epoll_ctl). A socket that
// has none is removed by its close, as one Asio opened itself: the note goes, and with it that call.
void noteNoDuplicate(asio::ip::tcp::socket& socket, asio::detail::socket_ops::state_type add) {
  auto& state = (socket.*ImplAccess::kImpl).get_implementation().state_;
  state = static_cast<asio::detail::socket_ops::state_type>((state | add) & ~asio::detail::socket_ops::possible_dup);
}

}  // namespace
#endif

void BornNonBlocking(asio::ip::tcp::socket& socket) {
#ifdef VELTRANE_REACTOR_WAITS
  // Made here a moment ago and closed on exec: no duplicate, and non-blocking already.
  noteNoDuplicate(socket, asio::detail::socket_ops::internal_non_blocking);
#else
  std::error_code ignored;  // the descriptor is non-blocking already: only Asio's note of it can fail
  socket.native_non_blocking(true, ignored);
#endif
}

void AcceptedAlone(asio::ip::tcp::socket& socket) {
#ifdef VELTRANE_REACTOR_WAITS
  noteNoDuplicate(socket, 0);
#else
  (void)socket;  // another reactor: Asio's close does what it needs
#endif
}

}  // namespace veltrane
