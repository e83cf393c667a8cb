// The connection task: the PROXY header in, the client's handshake, the dial's time-out, the
// backend dial (with its PROXY header out), and the relay.
#include "tunnel/connection.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>

#include "base/globals.h"
#include "base/log.h"
#include "base/status.h"
#include "tunnel/asio_common.h"
#include "tunnel/dial.h"
#include "tunnel/proxy_io.h"
#include "tunnel/relay.h"
#include "tunnel/runtime.h"
#include "tunnel/stream.h"
#include "tunnel/tls_connect.h"
#include "tunnel/tls_listen.h"

namespace veltrane {
namespace {

// The connection counts; a heuristic reads them, so relaxed order is enough.
std::atomic<std::int64_t> openNow{0};
std::atomic<std::int64_t> mostOpen{0};
std::atomic<std::int64_t> endedSince{0};
// Set (and its waiter woken) once many connections have ended and load has dropped. The
// waiter sleeps on a condition variable, whose lock the setter takes before it wakes it, so
// no wake-up is lost.
std::atomic<bool> manyEnded{false};
std::mutex manyEndedLock;
std::condition_variable manyEndedWake;
constexpr std::int64_t kManyEnded = 128;

}  // namespace

void ConnectionEnded() {
  std::int64_t now = openNow.fetch_sub(1, std::memory_order_relaxed) - 1;
  std::int64_t ended = endedSince.fetch_add(1, std::memory_order_relaxed) + 1;
  // Load has halved since the count began, and either many have ended or none is left.
  bool dropped = now * 2 <= mostOpen.load(std::memory_order_relaxed) && (ended >= kManyEnded || now == 0);
  if (dropped && !manyEnded.exchange(true)) {
    std::lock_guard<std::mutex> lock(manyEndedLock);
    manyEndedWake.notify_one();
  }
}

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

// A TLS record header: type 22 (handshake), version, and the length of what follows.
constexpr std::size_t kRecordHead = 5;
constexpr unsigned char kHandshakeRecord = 22;
constexpr std::size_t kLargestRecord = 16384 + 2048;  // a plaintext record and its allowance

// Waits until the socket holds the client's whole first record, its ClientHello, or anything
// that cannot be one (another record type, an oversized length, the end of stream): until
// then the hello waits in the kernel's buffers, and a client that sends part of it costs no
// TLS connection here. With the low-water mark the socket counts as readable only once the
// record is complete, so a wait never wakes for part of it; a wake with less than that
// means the client has gone or failed, which the handshake then meets.
asio::awaitable<bool> firstRecord(asio::ip::tcp::socket& raw) {
  const int fd = raw.native_handle();
  std::size_t lowWater = 1;
  for (;;) {
    auto [ec] = co_await raw.async_wait(asio::ip::tcp::socket::wait_read, kNoThrow);
    if (ec) co_return false;
    unsigned char head[kRecordHead];
    auto [got, err] = PeekedBytes(fd, head, sizeof head);
    if (err || got == 0 || head[0] != kHandshakeRecord) break;
    std::size_t need = kRecordHead;
    if (got == kRecordHead) {
      std::size_t length = (std::size_t{head[3]} << 8) | head[4];
      if (length > kLargestRecord) break;
      need += length;
    }
    if (ReadableBytes(fd) >= need) break;
    if (need == lowWater || SetReadLowWater(fd, static_cast<int>(need))) break;  // ended part-way
    lowWater = need;
  }
  if (lowWater != 1) SetReadLowWater(fd, 1);
  co_return true;
}

// Waits for the client's first record, and only then makes its TLS stream and runs the server
// handshake: a client that sends nothing, or part of a hello, costs its socket, not a TLS
// connection. false when the client failed the handshake or left.
asio::awaitable<bool> handshakeOnData(asio::ip::tcp::socket& raw, TlsStream& tls,
                                      const std::shared_ptr<TlsServer>& server) {
  bool complete = co_await firstRecord(raw);
  if (!complete) co_return false;
  tls = acceptTls(std::move(raw), server);
  Error err = co_await tls.handshake();
  co_return !err;
}

// Runs handshakeOnData until the handshake's deadline (none: no limit). Nothing is reported
// when it fails: a client that fails is no fault of ours.
asio::awaitable<bool> authenticate(asio::ip::tcp::socket& raw, TlsStream& tls, const std::shared_ptr<TlsServer>& server,
                                   Deadline limit) {
  if (!limit.at) {
    bool ok = co_await handshakeOnData(raw, tls, server);
    co_return ok;
  }
  using namespace asio::experimental::awaitable_operators;
  auto first = co_await (handshakeOnData(raw, tls, server) || sleepUntil(*limit.at));
  co_return first.index() == 0 && std::get<0>(first);
}

// Dials the backend, sends the preface (a PROXY header) first, and relays, or reports the
// failed dial and closes the client. The relay lives on without the connection task and keeps
// hold until it ends.
template <class Client>
asio::awaitable<void> dialAndRelay(Client client, const std::shared_ptr<const TunnelRuntime>& runtime,
                                   std::string preface, std::shared_ptr<const void> hold) {
  const Tunnel& t = *runtime->record;
  Deadline deadline = dialDeadline(t.Connect.Timeout);
  // The relay keeps hold until it has ended.
  std::function<void()> ended;
  if (hold) ended = [hold = std::move(hold)] {};

  // A backend that refuses every dial would otherwise make each client write the same
  // warning: repeats beyond the limit are held back and counted.
  auto dialFailed = [&](const Error& err) {
    std::string name = Name(t);
    if (PassRepeat(name, err.text)) {
      CheckError(err, false, -1, options.mono, "Failed to dial to backend server: %s.", {name});
    }
    client.close();
  };
  if (t.Connect.ConnectTLS) {
    Result<TlsStream> dialled = co_await dialTls(runtime, deadline, std::move(preface));
    if (dialled.err) co_return dialFailed(dialled.err);
    Relay(std::move(client), std::move(dialled.value), relayOptions(t), std::move(ended));
    co_return;
  }
  asio::ip::tcp::socket backend(co_await asio::this_coro::executor);
  Error err = co_await dialTcp(backend, t.Connect.Addr, t.Connect.Port, deadline);
  if (!err) err = co_await writePreface(backend, preface, deadline);
  if (err) co_return dialFailed(err);
  Relay(std::move(client), PlainStream(std::move(backend)), relayOptions(t), std::move(ended));
}

}  // namespace

asio::awaitable<void> handleConn(asio::ip::tcp::socket client, std::shared_ptr<const TunnelRuntime> runtime,
                                 std::shared_ptr<const void> hold) {
  const Tunnel& t = *runtime->record;
  const std::shared_ptr<TlsServer>& server = runtime->server;
  // The handshake time-out counts from the accept: a PROXY header in front of the handshake
  // takes its time from the same allowance.
  const auto acceptedAt = std::chrono::steady_clock::now();
  // A socket that refuses an option still relays; the options only tune it.
  SetConnectionOptions(client.native_handle());

  // Behind a balancer the connection starts with its PROXY header, before any TLS byte; one
  // without a valid header is never relayed. The header's source is the client from then on.
  ProxyAddress clientEnds;
  bool sendsHeader = !t.Connect.ProxyProtocol.empty();
  if (sendsHeader) clientEnds = SocketEnds(client);
  if (!t.Listen.ProxyProtocol.empty()) {
    auto until = ProxyHeaderDeadline(t.Listen, acceptedAt);
    Result<ProxyAddress> header = co_await readProxyHeader(client, ListenProxyVersion(t.Listen), until);
    if (header.err) {
      // A client in a loop must not flood the log: repeats are held back like the dial's.
      if (PassRepeat(Name(t), "PROXY header: " + header.err.text)) {
        CheckError(header.err, false, -1, options.mono, "Tunnel %s closed a connection without a valid PROXY header.",
                   {Name(t)});
      }
      PlainStream(std::move(client)).close();
      co_return;
    }
    if (header.value.family != ProxyAddress::Family::None) clientEnds = header.value;
  }
  std::string preface = sendsHeader ? BackendPreface(t.Connect, clientEnds) : std::string();

  if (!server) {
    co_await dialAndRelay(PlainStream(std::move(client)), runtime, std::move(preface), std::move(hold));
    co_return;
  }
  TlsStream tls;
  // Each co_await of this file stands in a statement of its own: with the result negated in
  // place (`!co_await`, `co_return !(co_await ...)`) g++ 12 built a coroutine that was resumed
  // for ever, one core spinning per connection.
  Deadline handshakeLimit;
  if (t.Listen.HandshakeTimeout.value > 0) {
    handshakeLimit.at = acceptedAt + std::chrono::nanoseconds{std::int64_t{t.Listen.HandshakeTimeout.value} * 1'000'000'000};
  }
  bool authenticated = co_await authenticate(client, tls, server, handshakeLimit);
  if (!authenticated) {
    tls.close();
    PlainStream(std::move(client)).close();
    co_return;
  }
  // The backend's v2 header carries what the client's handshake settled.
  if (t.Connect.ProxyProtocol == "v2") {
    ProxyTlsFacts facts = TlsFactsOf(tls.ssl());
    preface = WriteProxyV2(clientEnds, &facts);
  }
  co_await dialAndRelay(std::move(tls), runtime, std::move(preface), std::move(hold));
}

void ConnectionOpened() {
  std::int64_t now = openNow.fetch_add(1, std::memory_order_relaxed) + 1;
  std::int64_t most = mostOpen.load(std::memory_order_relaxed);
  while (now > most && !mostOpen.compare_exchange_weak(most, now, std::memory_order_relaxed)) {
  }
}

void WaitForManyEnded() {
  {
    std::unique_lock<std::mutex> lock(manyEndedLock);
    manyEndedWake.wait(lock, [] { return manyEnded.load(); });
  }
  // Cleared first: an end from now on sets it again rather than being lost.
  manyEnded.store(false);
  endedSince.store(0, std::memory_order_relaxed);
  mostOpen.store(openNow.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

}  // namespace veltrane
