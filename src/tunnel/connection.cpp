// The connection task: the PROXY header in, the dial's time-out, the backend dial (with its
// PROXY header out), and the relay.
#include "tunnel/connection.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "base/globals.h"
#include "base/status.h"
#include "tunnel/asio_common.h"
#include "tunnel/dial.h"
#include "tunnel/proxy_io.h"
#include "tunnel/relay.h"
#include "tunnel/stream.h"
#include "tunnel/tls_connect.h"
#include "tunnel/tls_listen.h"

namespace veltrane {
namespace {

// Timeout 0 sets no limit of our own; seconds become nanoseconds in 64 bits, so no 32-bit
// value overflows; a negative one is a deadline already passed and every dial fails at once.
Deadline dialDeadline(std::int32_t timeout) {
  if (timeout == 0) return {};
  return {std::chrono::steady_clock::now() + std::chrono::nanoseconds{std::int64_t{timeout} * 1'000'000'000}};
}

// How the tunnel's relays end.
RelayOptions relayOptions(const Tunnel& t) {
  RelayOptions opts;
  opts.idleSeconds = static_cast<std::uint32_t>(t.IdleTimeout > 0 ? t.IdleTimeout : 0);
  opts.halfClose = t.HalfClose;
  return opts;
}

template <class Client>
void dialFailed(Client& client, const Error& err, const Tunnel& tunnel) {
  CheckError(err, false, -1, options.mono, "Failed to dial to backend server: %s.", {Name(tunnel)});
  client.close();
}

// Dials the backend, sends the preface (a PROXY header) first, and hands both streams to the
// relay, which lives on without the connection task. A TLS client stream may still have its
// handshake ahead of it: it then runs inside the relay's first read or write.
// hold is kept until the relay has ended.
template <class Client>
asio::awaitable<void> dialAndRelay(Client client, std::shared_ptr<const Tunnel> tunnel, std::string preface,
                                   std::shared_ptr<const void> hold) {
  std::function<void()> ended;
  if (hold) ended = [hold = std::move(hold)] {};
  const Tunnel& t = *tunnel;
  Deadline deadline = dialDeadline(t.Connect.Timeout);
  if (t.Connect.ConnectTLS) {
    Result<TlsStream> dialled = co_await dialTls(tunnel, deadline, std::move(preface));
    if (dialled.err) {
      dialFailed(client, dialled.err, t);
      co_return;
    }
    Relay(std::move(client), std::move(dialled.value), relayOptions(t), std::move(ended));
    co_return;
  }

  asio::ip::tcp::socket backend(co_await asio::this_coro::executor);
  Error err = co_await dialTcp(backend, t.Connect.Addr, t.Connect.Port, deadline);
  if (!err) err = co_await writePreface(backend, preface, deadline);
  if (err) {
    dialFailed(client, err, t);
    co_return;
  }
  Relay(std::move(client), PlainStream(std::move(backend)), relayOptions(t), std::move(ended));
}

}  // namespace

asio::awaitable<void> handleConn(asio::ip::tcp::socket client, std::shared_ptr<const Tunnel> tunnel,
                                 std::shared_ptr<TlsServer> server, std::shared_ptr<const void> hold) {
  const Tunnel& t = *tunnel;
  // A socket that refuses an option still relays; the options only tune it.
  SetConnectionOptions(client.native_handle());

  // Behind a balancer the connection starts with its PROXY header, before any TLS byte; one
  // without a valid header is never relayed. The header's source is the client from then on.
  ProxyAddress clientEnds;
  bool sendsHeader = !t.Connect.ProxyProtocol.empty();
  if (sendsHeader) clientEnds = SocketEnds(client);
  if (!t.Listen.ProxyProtocol.empty()) {
    auto until = std::chrono::steady_clock::now() + kProxyHeaderTimeout;
    Result<ProxyAddress> header = co_await readProxyHeader(client, ListenProxyVersion(t.Listen), until);
    if (header.err) {
      CheckError(header.err, false, -1, options.mono, "Tunnel %s closed a connection without a valid PROXY header.",
                 {Name(t)});
      PlainStream(std::move(client)).close();
      co_return;
    }
    if (header.value.family != ProxyAddress::Family::None) clientEnds = header.value;
  }
  std::string preface = sendsHeader ? BackendPreface(t.Connect, clientEnds) : std::string();

  if (!server) {
    co_await dialAndRelay(PlainStream(std::move(client)), tunnel, std::move(preface), std::move(hold));
    co_return;
  }
  TlsStream tls = acceptTls(std::move(client), server);
  if (t.Connect.ProxyProtocol == "v2") {
    // The backend's v2 header carries what the client's handshake settles, so that handshake
    // runs before the dial here; a client that fails it or takes too long is closed.
    using namespace asio::experimental::awaitable_operators;
    auto until = std::chrono::steady_clock::now() + kTlsFactsHandshakeTimeout;
    auto first = co_await (tls.handshake() || sleepUntil(until));
    if (first.index() == 1 || std::get<0>(first)) {
      tls.close();
      co_return;
    }
    ProxyTlsFacts facts = TlsFactsOf(tls.ssl());
    preface = WriteProxyV2(clientEnds, &facts);
  }
  co_await dialAndRelay(std::move(tls), tunnel, std::move(preface), std::move(hold));
}

}  // namespace veltrane
