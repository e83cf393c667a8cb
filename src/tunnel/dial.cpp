// Listeners and dials over TCP, and the socket options every relayed connection carries.
#include "tunnel/dial.h"

#include <sys/types.h>  // first: FreeBSD's <netinet/tcp.h> and <sys/sysctl.h> use its types
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#if defined(__FreeBSD__)
#include <sys/sysctl.h>
#endif

#include <cerrno>
#include <climits>
#include <cstdio>
#include <memory>
#include <optional>

#include "tunnel/address.h"
#include "tunnel/resolver.h"

namespace veltrane {
namespace {

using asio::ip::tcp;

// The largest accept backlog the system grants; asking for more is silently cut down to it,
// but asking for less (SOMAXCONN is 128 or 4096 depending on the release) wastes headroom.
int systemBacklog() {
  static const int backlog = [] {
    long value = 0;
#if defined(__linux__)
    if (std::FILE* f = std::fopen("/proc/sys/net/core/somaxconn", "re")) {
      if (std::fscanf(f, "%ld", &value) != 1) value = 0;
      std::fclose(f);
    }
#elif defined(__FreeBSD__)
    // Not compiled on the Linux build machines; one documented sysctl.
    int v = 0;
    std::size_t len = sizeof v;
    if (::sysctlbyname("kern.ipc.soacceptqueue", &v, &len, nullptr, 0) == 0) value = v;
#endif
    if (value <= 0) return SOMAXCONN;
    return value > INT_MAX ? INT_MAX : static_cast<int>(value);
  }();
  return backlog;
}

// Splits "host:port" at its last colon and takes one pair of enclosing brackets off the
// host, so "[::1]:443" gives "::1"; "[[::1]]:443" gives "[::1]", which no lookup accepts.
bool splitHostPort(const std::string& address, std::string& host, std::string& port) {
  std::size_t colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  host = address.substr(0, colon);
  port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return true;
}

Error socketError(const std::error_code& ec, std::string_view op, std::string_view address) {
  if (ec.category() == asio::error::get_system_category() || ec.category() == std::system_category() ||
      ec.category() == std::generic_category())
    return ErrnoError(ec.value(), op, address);
  std::string text(op);
  text += ' ';
  text += address;
  text += ": ";
  text += ec.message();
  return MakeError(std::move(text));
}

// A numeric host needs no lookup thread: the common case of a backend given by address.
std::optional<asio::ip::address> numericHost(const std::string& host) {
  std::error_code ec;
  asio::ip::address a = asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  return a;
}

// Parses a decimal port; a port outside 0..65535 is not one (the lookup reports it).
std::optional<unsigned short> numericPort(const std::string& port) {
  if (port.empty() || port.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<unsigned short>(value);
}

struct Lookup {
  std::vector<tcp::endpoint> endpoints;
  Error err;
};

// Resolves host and port into endpoints without blocking the event loop: a numeric host at
// once, a name through the loop's resolver, which shares answers and queries in flight with
// every other worker. The deadline bounds the wait; a late answer is still kept for the others.
asio::awaitable<Lookup> lookup(std::string host, unsigned short port, const std::string& address, Deadline deadline) {
  if (auto ip = numericHost(host)) co_return Lookup{{tcp::endpoint(*ip, port)}, {}};
  // No host is this host, in the order the system's resolver gives its loopback addresses.
  if (host.empty()) {
    co_return Lookup{{tcp::endpoint(asio::ip::address_v6::loopback(), port),
                      tcp::endpoint(asio::ip::address_v4::loopback(), port)},
                     {}};
  }

  auto resolver = Resolver::Of(co_await asio::this_coro::executor);
  if (resolver.err) {
    co_return Lookup{{}, MakeError("lookup " + address + ": " + resolver.err.text)};
  }
  HostAnswer answer = co_await resolver.value->Resolve(std::move(host), deadline);
  if (answer.timedOut)
    co_return Lookup{{}, socketError(std::make_error_code(std::errc::timed_out), "lookup", address)};
  if (answer.error) co_return Lookup{{}, socketError(answer.error, "lookup", address)};
  Lookup out;
  out.endpoints.reserve(answer.addresses.size());
  for (const auto& a : answer.addresses) out.endpoints.emplace_back(a, port);
  if (out.endpoints.empty()) out.err = MakeError("lookup " + address + ": no addresses");
  co_return out;
}

// Tries each endpoint in turn until one connects; the last failure is the result.
asio::awaitable<std::error_code> connectAny(tcp::socket& socket, const std::vector<tcp::endpoint>& endpoints) {
  std::error_code last = asio::error::host_not_found;
  for (const auto& ep : endpoints) {
    std::error_code ec;
    if (socket.is_open()) socket.close(ec);
    socket.open(ep.protocol(), ec);
    if (ec) {
      last = ec;
      continue;
    }
    auto [err] = co_await socket.async_connect(ep, kNoThrow);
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

Result<std::vector<tcp::endpoint>> ListenEndpoints(const asio::any_io_executor& executor, const std::string& address) {
  std::string host, port;
  if (!splitHostPort(address, host, port)) return {{}, MakeError("listen " + address + ": missing port in address")};
  auto num = numericPort(port);
  if (!num) return {{}, MakeError("listen " + address + ": invalid port")};

  std::vector<tcp::endpoint> endpoints;
  if (host.empty()) {
    // The wildcard: IPv6 first, which serves IPv4 too where the system's dual-stack default
    // allows it; IPv4 alone on a system without IPv6.
    endpoints = {tcp::endpoint(tcp::v6(), *num), tcp::endpoint(tcp::v4(), *num)};
  } else if (auto ip = numericHost(host)) {
    endpoints = {tcp::endpoint(*ip, *num)};
  } else {
    // A host name at start-up: a blocking lookup is acceptable here, once per tunnel.
    std::error_code ec;
    tcp::resolver resolver(executor);
    auto results = resolver.resolve(host, port, tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec) return {{}, socketError(ec, "listen", address)};
    for (const auto& r : results) endpoints.push_back(r.endpoint());
    if (endpoints.empty()) return {{}, MakeError("listen " + address + ": no addresses")};
  }
  return {std::move(endpoints), {}};
}

Error openListener(tcp::acceptor& acceptor, const std::string& address) {
  auto [endpoints, lookupErr] = ListenEndpoints(acceptor.get_executor(), address);
  if (lookupErr) return lookupErr;
  // Only the wildcard is given as two endpoints, one per family.
  const bool wildcard = endpoints.size() == 2 && endpoints[0].address().is_unspecified();

  std::error_code ec;
  const char* op = "listen";
  for (std::size_t i = 0; i < endpoints.size(); ++i) {
    const tcp::endpoint& ep = endpoints[i];
    if (acceptor.is_open()) acceptor.close(ec);
    op = "socket";
    acceptor.open(ep.protocol(), ec);
    if (ec) {
      // Only the wildcard falls back to the next family; a named host uses its first address.
      if (wildcard && ec == asio::error::address_family_not_supported) continue;
      break;
    }
    // Immediate reuse of the address after a restart, but never SO_REUSEPORT: a second
    // tunnel on the same port must fail rather than share the connections.
    op = "setsockopt";
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (ec) break;
    op = "bind";
    acceptor.bind(ep, ec);
    if (ec) break;
    op = "listen";
    acceptor.listen(systemBacklog(), ec);
    break;
  }
  if (ec) {
    std::error_code ignored;
    acceptor.close(ignored);
    return socketError(ec, op, address);
  }
  return {};
}

asio::awaitable<Error> dialTcp(tcp::socket& socket, std::string host, std::int32_t port, Deadline deadline) {
  using namespace asio::experimental::awaitable_operators;
  std::string address = JoinHostPort(host, port);
  // Built only when a dial times out, not on every connection.
  auto timedOut = [&address] { return socketError(std::make_error_code(std::errc::timed_out), "connect", address); };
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
    co_return socketError(ec, "connect", address);
  }
  SetConnectionOptions(socket.native_handle());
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

Result<std::size_t> PeekedBytes(int fd, unsigned char* buf, std::size_t n) {
  for (;;) {
    ssize_t got = ::recv(fd, buf, n, MSG_PEEK);
    if (got >= 0) return {static_cast<std::size_t>(got), {}};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {0, {}};
    return {0, ErrnoError(errno, "recv")};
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
