// The relay's waits queued on the reactor's own per-socket operations (see ready_wait.h).
#include "tunnel/ready_wait.h"

#include <utility>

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

}  // namespace veltrane
