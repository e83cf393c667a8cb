// The relay's waits queued on the reactor's own per-socket operations (see ready_wait.h).
#include "tunnel/ready_wait.h"

#include <utility>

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
#endif

}  // namespace veltrane
