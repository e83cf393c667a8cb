// TCP listeners: the endpoints of listen address text, and opening one with the system's backlog.
#include "tunnel/listener.h"

#include <sys/types.h>  // first: FreeBSD's <sys/sysctl.h> uses its types
#include <sys/socket.h>
#if defined(__FreeBSD__)
#include <sys/sysctl.h>
#endif

#include <climits>
#include <cstdio>
#include <optional>

#include "base/text.h"
#include "tunnel/address.h"
#include "tunnel/dial.h"
#include "tunnel/error_code.h"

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

// Parses a decimal port; a port outside 0..65535 is not one (the lookup reports it).
std::optional<unsigned short> numericPort(const std::string& port) {
  if (port.size() > 5) return std::nullopt;
  Decimal d = ParseDecimal(port, 65535);
  if (!d) return std::nullopt;
  return static_cast<unsigned short>(d.value);
}

}  // namespace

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
  } else if (auto ip = NumericHost(host)) {
    endpoints = {tcp::endpoint(*ip, *num)};
  } else {
    // A host name at start-up: a blocking lookup is acceptable here, once per tunnel.
    std::error_code ec;
    tcp::resolver resolver(executor);
    auto results = resolver.resolve(host, port, tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec) return {{}, CodeError(ec, "listen", address)};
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
    // Accepted sockets take these from the listener here, and no connection sets them again.
    if (!ec && kAcceptedInherit) {
      if (Error err = SetConnectionOptions(acceptor.native_handle())) {
        std::error_code ignored;
        acceptor.close(ignored);
        return err;
      }
    }
    break;
  }
  if (ec) {
    std::error_code ignored;
    acceptor.close(ignored);
    return CodeError(ec, op, address);
  }
  return {};
}

}  // namespace veltrane
