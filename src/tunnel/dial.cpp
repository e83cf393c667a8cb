// Dials over TCP, and the socket options every relayed connection carries.
#include "tunnel/dial.h"

#include <sys/types.h>  // first: FreeBSD's <netinet/tcp.h> uses its types
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "tunnel/address.h"
#include "tunnel/deadline.h"
#include "tunnel/error_code.h"
#include "tunnel/net_broker.h"
#include "tunnel/ready_wait.h"
#include "tunnel/resolver.h"

namespace veltrane {
namespace {

using asio::ip::tcp;

struct Lookup {
  std::vector<tcp::endpoint> endpoints;
  Error err;
};

// Resolves host and port into endpoints without blocking the event loop: a numeric host at
// once, a name through the loop's resolver, which shares answers and queries in flight with
// every other worker. The deadline bounds the wait; a late answer is still kept for the others.
asio::awaitable<Lookup> lookup(std::string host, unsigned short port, const std::string& address, Deadline deadline) {
  if (auto ip = NumericHost(host)) co_return Lookup{{tcp::endpoint(*ip, port)}, {}};
  // No host is this host, in the order the system's resolver gives its loopback addresses.
  if (host.empty()) {
    co_return Lookup{{tcp::endpoint(asio::ip::address_v6::loopback(), port),
                      tcp::endpoint(asio::ip::address_v4::loopback(), port)},
                     {}};
  }

  HostAnswer answer;
  if (const NetBroker* broker = GetNetBroker()) {
    // A confined process has no resolver of its own: the broker looks the name up.
    answer = co_await broker->lookup(std::move(host), port, deadline);
  } else {
    auto resolver = Resolver::Of(co_await asio::this_coro::executor);
    if (resolver.err) {
      co_return Lookup{{}, MakeError("lookup " + address + ": " + resolver.err.text)};
    }
    answer = co_await resolver.value->Resolve(std::move(host), deadline);
  }
  if (answer.timedOut)
    co_return Lookup{{}, CodeError(std::make_error_code(std::errc::timed_out), "lookup", address)};
  if (answer.error) co_return Lookup{{}, CodeError(answer.error, "lookup", address)};
  Lookup out;
  out.endpoints.reserve(answer.addresses.size());
  for (const auto& a : answer.addresses) out.endpoints.emplace_back(a, port);
  if (out.endpoints.empty()) out.err = MakeError("lookup " + address + ": no addresses");
  co_return out;
}

// Opens the socket for the endpoint's family born non-blocking (and closed on exec) where the
// system allows it, so that neither Asio nor the connect needs a call to set the mode.
std::error_code openNonBlocking(tcp::socket& socket, const tcp& protocol) {
  std::error_code ec;
#if defined(SOCK_NONBLOCK) && defined(SOCK_CLOEXEC)
  int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol.protocol());
  if (fd < 0) return std::error_code(errno, asio::error::get_system_category());
  socket.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return ec;
  }
  BornNonBlocking(socket);
#else
  socket.open(protocol, ec);
  if (!ec) socket.native_non_blocking(true, ec);
#endif
  return ec;
}

// Connects the open, non-blocking socket to one endpoint, through the broker where the process
// may not connect by itself. A connect under way is waited for as after a would-block: the
// socket turns writable once it is done, and SO_ERROR tells how.
asio::awaitable<std::error_code> connectOne(tcp::socket& socket, const tcp::endpoint& ep) {
  int started = 0;
  if (const NetBroker* broker = GetNetBroker()) {
    started = co_await broker->connect(socket.native_handle(), ep);
  } else if (::connect(socket.native_handle(), ep.data(), static_cast<socklen_t>(ep.size())) == -1) {
    started = errno;
  }
  if (started == 0) co_return std::error_code{};
  // Interrupted, a non-blocking connect goes on as one under way does.
  if (started != EINPROGRESS && started != EINTR) co_return std::error_code(started, asio::error::get_system_category());
  std::error_code waited = co_await WaitForConnect(socket);
  if (waited) co_return waited;
  int failure = 0;
  socklen_t length = sizeof failure;
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &failure, &length) == -1) failure = errno;
  co_return failure == 0 ? std::error_code{} : std::error_code(failure, asio::error::get_system_category());
}

// Tries each endpoint in turn until one connects; the last failure is the result.
asio::awaitable<std::error_code> connectAny(tcp::socket& socket, const std::vector<tcp::endpoint>& endpoints) {
  std::error_code last = asio::error::host_not_found;
  for (const auto& ep : endpoints) {
    std::error_code ec;
    if (socket.is_open()) socket.close(ec);
    ec = openNonBlocking(socket, ep.protocol());
    if (ec) {
      last = ec;
      continue;
    }
    std::error_code err = co_await connectOne(socket, ep);
    if (!err) co_return std::error_code{};
    last = err;
    // A cancelled connect means the deadline passed: no further endpoint is tried.
    if (err == asio::error::operation_aborted) co_return err;
  }
  co_return last;
}

}  // namespace

asio::awaitable<void> sleepUntil(std::chrono::steady_clock::time_point at) {
  asio::steady_timer timer(co_await asio::this_coro::executor, at);
  co_await timer.async_wait(kNoThrow);
}

asio::awaitable<Error> dialTcp(tcp::socket& socket, std::string host, std::int32_t port, Deadline deadline) {
  using namespace asio::experimental::awaitable_operators;
  std::string address = JoinHostPort(host, port);
  // Built only when a dial times out, not on every connection.
  auto timedOut = [&address] { return CodeError(std::make_error_code(std::errc::timed_out), "connect", address); };
  if (deadline.expired()) co_return timedOut();
  if (port < 0 || port > 65535) co_return MakeError("connect " + address + ": invalid port");

  Lookup found = co_await lookup(std::move(host), static_cast<unsigned short>(port), address, deadline);
  if (found.err) co_return found.err;

  std::error_code ec;
  if (deadline.at) {
    if (deadline.expired()) co_return timedOut();
    auto first = co_await (connectAny(socket, found.endpoints) || sleepUntil(*deadline.at));
    if (first.index() == 1) {
      std::error_code ignored;
      socket.close(ignored);
      co_return timedOut();
    }
    ec = std::get<0>(first);
  } else {
    ec = co_await connectAny(socket, found.endpoints);
  }
  if (ec) {
    std::error_code ignored;
    socket.close(ignored);
    co_return CodeError(ec, "connect", address);
  }
  // Best effort on a dialled socket: one that refuses an option still relays, with the
  // system's defaults.
  (void)SetConnectionOptions(socket.native_handle());
  co_return Error{};
}

Error SetConnectionOptions(int fd) {
  const int on = 1;
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == -1) return ErrnoError(errno, "setsockopt");
  if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == -1) return ErrnoError(errno, "setsockopt");
  const int period = 15;  // seconds: idle time before the first probe, and between probes
#ifdef TCP_KEEPIDLE
  if (::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period) == -1) return ErrnoError(errno, "setsockopt");
#endif
#ifdef TCP_KEEPINTVL
  if (::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period) == -1) return ErrnoError(errno, "setsockopt");
#endif
  (void)period;
  return {};
}

Peek PeekedBytes(int fd, unsigned char* buf, std::size_t n) {
  for (;;) {
    // The socket may still be in blocking mode: the look must not wait for bytes.
    ssize_t got = ::recv(fd, buf, n, MSG_PEEK | MSG_DONTWAIT);
    if (got >= 0) return {static_cast<std::size_t>(got), false, {}};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {0, true, {}};
    return {0, false, ErrnoError(errno, "recv")};
  }
}

std::size_t ReadableBytes(int fd) {
  int n = 0;
  if (::ioctl(fd, FIONREAD, &n) == -1 || n < 0) return 0;
  return static_cast<std::size_t>(n);
}

Error SetReadLowWater(int fd, int bytes) {
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes) == -1) return ErrnoError(errno, "setsockopt");
  return {};
}

}  // namespace veltrane
