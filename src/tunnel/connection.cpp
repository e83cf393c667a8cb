// The connection task: the PROXY header in, the client's handshake, the dial's time-out, the
// backend dial (with its PROXY header out), and the relay.
#include "tunnel/connection.h"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/globals.h"
#include "base/log.h"
#include "base/status.h"
#include "base/verbs.h"
#include "tunnel/address.h"
#include "tunnel/asio_common.h"
#include "tunnel/connection_facts.h"
#include "tunnel/deadline.h"
#include "tunnel/deadline_sweep.h"
#include "tunnel/dial.h"
#include "tunnel/proxy_io.h"
#include "tunnel/ready_wait.h"
#include "tunnel/relay.h"
#include "tunnel/runtime.h"
#include "tunnel/stream.h"
#include "tunnel/tls_connect.h"
#include "tunnel/tls_listen.h"
#include "tunnel/tunnel.h"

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

// What one look at the client's first bytes found: nothing yet, part of the hello (need: the
// whole record's length), or the whole record or anything that cannot be one (another record
// type, an oversized length, the end of stream, a failure), which the handshake then meets.
enum class HelloSeen { Nothing, Part, Whole };
struct HelloLook {
  HelloSeen seen = HelloSeen::Nothing;
  std::size_t need = 0;
};

// Room for a whole hello as clients send it, so that one look tells whether it has come; on
// the stack of this call only, not in the frame of a connection that waits.
constexpr std::size_t kFirstLook = 4096;

HelloLook lookAtHello(int fd) {
  unsigned char seen[kFirstLook];
  Peek peek = PeekedBytes(fd, seen, sizeof seen);
  if (peek.empty) return {};
  if (peek.err || peek.got == 0 || seen[0] != kHandshakeRecord) return {HelloSeen::Whole, 0};
  std::size_t need = kRecordHead;
  if (peek.got >= kRecordHead) {
    std::size_t length = (std::size_t{seen[3]} << 8) | seen[4];
    if (length > kLargestRecord) return {HelloSeen::Whole, 0};
    need += length;
  }
  if (peek.got >= need || (peek.got == sizeof seen && ReadableBytes(fd) >= need)) return {HelloSeen::Whole, need};
  return {HelloSeen::Part, need};
}

// Waits until the socket holds the client's whole first record, its ClientHello, or anything
// that cannot be one: until then the hello waits in the kernel's buffers, and a client that
// sends part of it costs no TLS connection here. The socket is looked at first, and waited on
// only when the look found it lacking: every byte and end that comes after the look is a new
// edge for the wait. With the low-water mark the socket counts as readable only once the
// record is complete, so a wait never wakes for part of it; a wake with less than that means
// the client has gone or failed, which the handshake then meets.
asio::awaitable<bool> firstRecord(asio::ip::tcp::socket& raw) {
  const int fd = raw.native_handle();
  std::size_t lowWater = 1;
  for (;;) {
    HelloLook look = lookAtHello(fd);
    if (look.seen == HelloSeen::Whole) break;
    if (look.seen == HelloSeen::Part) {
      if (look.need == lowWater || SetReadLowWater(fd, static_cast<int>(look.need))) break;  // ended part-way
      lowWater = look.need;
    }
    std::error_code ec = co_await WaitAfterWouldBlock(raw, asio::ip::tcp::socket::wait_read);
    if (ec) co_return false;
  }
  // Back to the default for the relay: the socket took a larger mark a moment ago, and the
  // same call with 1 has no failure left to report.
  if (lowWater != 1) (void)SetReadLowWater(fd, 1);
  co_return true;
}

// How a client's handshake went: done, failed (err says why), or out of time.
struct Handshake {
  bool timedOut = false;
  Error err;
  bool done() const { return !timedOut && !err; }
};

// Waits for the client's first record, and only then makes its TLS stream and runs the server
// handshake: a client that sends nothing, or part of a hello, costs its socket, not a TLS
// connection. The error when the client failed the handshake or left.
asio::awaitable<Error> handshakeOnData(asio::ip::tcp::socket& raw, TlsStream& tls,
                                       const std::shared_ptr<TlsServer>& server) {
  bool complete = co_await firstRecord(raw);
  if (!complete) co_return MakeError("connection closed by peer");
  tls = acceptTls(std::move(raw), server);
  Error err = co_await tls.handshake();
  co_return err;
}

// A handshake's deadline on the worker's sweep. When it passes, the socket is shut down both
// ways: whatever the handshake waits for (the rest of the hello, room for its flight) wakes at
// once and meets the end, the client gets its end of stream, and the descriptor stays open for
// the connection task to close as after any failed handshake. The socket is the raw one until
// the TLS stream takes it, then the stream's; both live in the connection task's frame.
class HandshakeDeadline final : public DeadlineEntry {
 public:
  HandshakeDeadline(asio::ip::tcp::socket& raw, const TlsStream& tls) : raw_(raw), tls_(tls) {}
  bool passed() const noexcept { return passed_; }

 private:
  void deadlinePassed() override {
    passed_ = true;
    const int fd = raw_.is_open() ? raw_.native_handle() : tls_.fd();
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }

  asio::ip::tcp::socket& raw_;
  const TlsStream& tls_;
  bool passed_ = false;
};

// Runs handshakeOnData until the handshake's deadline (none: no limit). Nothing is reported
// when it fails: a client that fails is no fault of ours.
asio::awaitable<Handshake> authenticate(asio::ip::tcp::socket& raw, TlsStream& tls,
                                        const std::shared_ptr<TlsServer>& server, Deadline limit) {
  Handshake out;
  if (!limit.at) {
    out.err = co_await handshakeOnData(raw, tls, server);
    co_return out;
  }
  HandshakeDeadline deadline(raw, tls);
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  DeadlineSweep::Of(ex).watch(deadline, *limit.at, ex);
  Error err = co_await handshakeOnData(raw, tls, server);
  // A handshake that ended as the deadline passed counts as out of time: its socket is shut.
  if (deadline.passed()) {
    out.timedOut = true;
  } else {
    out.err = std::move(err);
  }
  co_return out;
}

// "a.b.c.d:port", written here: the library's text goes through sprintf, once per connection.
std::string addressText(const asio::ip::address_v4::bytes_type& b, std::uint16_t port) {
  std::string out;
  out.reserve(sizeof "255.255.255.255:65535");
  char digits[8];  // a byte or a port
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i > 0) out += '.';
    out.append(digits, std::to_chars(digits, digits + sizeof digits, b[i]).ptr);
  }
  out += ':';
  out.append(digits, std::to_chars(digits, digits + sizeof digits, port).ptr);
  return out;
}

// "address:port", "[address]:port" for IPv6 (an IPv4 address mapped into IPv6 as IPv4).
std::string addressText(const asio::ip::address_v6& v6, std::uint16_t port) {
  if (v6.is_v4_mapped()) return addressText(asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_bytes(), port);
  return JoinHostPort(v6.to_string(), port);
}

// "address:port" of a connection's client, "[address]:port" for IPv6; "" when unknown.
std::string clientText(const ProxyAddress& a) {
  if (a.family == ProxyAddress::Family::Inet4) {
    asio::ip::address_v4::bytes_type b;
    std::copy_n(a.src.begin(), b.size(), b.begin());
    return addressText(b, a.srcPort);
  }
  if (a.family == ProxyAddress::Family::Inet6) {
    asio::ip::address_v6::bytes_type b;
    std::copy_n(a.src.begin(), b.size(), b.begin());
    return addressText(asio::ip::address_v6(b), a.srcPort);
  }
  return {};
}

// The same for the socket's peer; "" when it has none.
std::string peerText(const asio::ip::tcp::socket& socket) {
  std::error_code ec;
  auto peer = socket.remote_endpoint(ec);
  if (ec) return {};
  const asio::ip::address a = peer.address();
  if (a.is_v4()) return addressText(a.to_v4().to_bytes(), peer.port());
  return addressText(a.to_v6(), peer.port());
}

// The facts of a connection in the making; null when nothing takes them.
std::shared_ptr<ConnectionFacts> newFacts(const TunnelRuntime& runtime, ConnectionFacts::Clock::time_point acceptedAt) {
  if (!ConnectionFactsWanted()) return nullptr;
  auto f = std::make_shared<ConnectionFacts>();
  f->tunnel = runtime.record.get();
  f->label = runtime.label;
  f->metrics = runtime.metrics;
  f->start = acceptedAt;
  f->backend = runtime.backend;
  return f;
}

// Hands on the facts of a connection that ended before its relay began.
void endedEarly(const std::shared_ptr<ConnectionFacts>& facts, EndReason reason, std::string error = {}) {
  if (!facts) return;
  facts->reason = reason;
  facts->error = std::move(error);
  ConnectionFinished(*facts);
}

// The connection's end from its relay's. A TLS peer that ended its TCP stream without
// close_notify, as many clients do, closed the connection: it did not reset it.
EndReason endOf(const RelayOutcome& outcome) {
  bool bare = outcome.error == asio::error::connection_aborted;
  switch (outcome.end) {
    case RelayEnd::ClientClosed: return EndReason::ClientClosed;
    case RelayEnd::BackendClosed: return EndReason::BackendClosed;
    case RelayEnd::ClientFailed: return bare ? EndReason::ClientClosed : EndReason::ClientReset;
    case RelayEnd::BackendFailed: return bare ? EndReason::BackendClosed : EndReason::BackendReset;
    case RelayEnd::IdleTimeout: return EndReason::IdleTimeout;
    case RelayEnd::Drained: return EndReason::Drained;
  }
  return EndReason::ClientReset;
}

// Dials the backend, sends the preface (a PROXY header) first, and relays, or reports the
// failed dial and closes the client. The relay lives on without the connection task and keeps
// hold until it ends.
template <class Client>
asio::awaitable<void> dialAndRelay(Client client, const std::shared_ptr<const TunnelRuntime>& runtime,
                                   std::string preface, std::shared_ptr<const void> hold,
                                   std::shared_ptr<ConnectionFacts> facts) {
  const Tunnel& t = *runtime->record;
  Deadline deadline = dialDeadline(t.Connect.Timeout);
  // The relay keeps hold (and the tunnel its facts point to) until it has ended.
  RelayEnded ended;
  if (facts) {
    facts->dialled = true;
    ended = [hold, facts, runtime](const RelayOutcome& outcome) {
      facts->bytesUp = outcome.up;
      facts->bytesDown = outcome.down;
      facts->reason = endOf(outcome);
      if (outcome.error && facts->reason != EndReason::ClientClosed && facts->reason != EndReason::BackendClosed) {
        facts->error = outcome.error.message();
      }
      ConnectionFinished(*facts);
    };
  } else if (hold) {
    ended = [hold = std::move(hold)](const RelayOutcome&) {};
  }
  RelayOptions opts = relayOptions(t);
  // Listed for a drain that runs out (which reports it when connections are logged) and for
  // the end of a tunnel that a reload removed.
  opts.drainable = true;
  opts.owner = runtime.get();
  auto dialStart = ConnectionFacts::Clock::now();
  auto dialled = [&] {
    if (facts) facts->dial = ConnectionFacts::Clock::now() - dialStart;
  };

  // A backend that refuses every dial would otherwise make each client write the same
  // warning: repeats beyond the limit are held back and counted.
  auto dialFailed = [&](const Error& err) {
    std::string name = Name(t);
    if (PassRepeat(name, err.text)) {
      CheckError(err, false, -1, options.mono, "Failed to dial to backend server: %s.", {name});
    }
    client.close();
    endedEarly(facts, EndReason::DialFailed, err.text);
  };
  if (t.Connect.ConnectTLS) {
    Result<TlsStream> backend = co_await dialTls(runtime, deadline, std::move(preface));
    dialled();
    if (backend.err) co_return dialFailed(backend.err);
    Relay(std::move(client), std::move(backend.value), opts, std::move(ended));
    co_return;
  }
  asio::ip::tcp::socket backend(co_await asio::this_coro::executor);
  Error err = co_await dialTcp(backend, t.Connect.Addr, t.Connect.Port, deadline);
  if (!err) err = co_await writePreface(backend, preface, deadline);
  dialled();
  if (err) co_return dialFailed(err);
  Relay(std::move(client), PlainStream(std::move(backend)), opts, std::move(ended));
}

}  // namespace

asio::awaitable<void> handleConn(asio::ip::tcp::socket client, std::shared_ptr<const TunnelRuntime> runtime,
                                 std::shared_ptr<const void> hold) {
  const Tunnel& t = *runtime->record;
  const std::shared_ptr<TlsServer>& server = runtime->server;
  // The handshake time-out counts from the accept: a PROXY header in front of the handshake
  // takes its time from the same allowance.
  const auto acceptedAt = std::chrono::steady_clock::now();
  // A socket that refuses an option still relays; the options only tune it. Where accepted
  // sockets inherit them, the listener set them once for all.
  if (!kAcceptedInherit) (void)SetConnectionOptions(client.native_handle());  // best effort, as for a dial
  AcceptedAlone(client);

  // Behind a balancer the connection starts with its PROXY header, before any TLS byte; one
  // without a valid header is never relayed. The header's source is the client from then on.
  std::shared_ptr<ConnectionFacts> facts = newFacts(*runtime, acceptedAt);
  ProxyAddress clientEnds;
  bool sendsHeader = !t.Connect.ProxyProtocol.empty();
  if (sendsHeader) {
    clientEnds = SocketEnds(client);
    if (facts) facts->client = clientText(clientEnds);
  } else if (facts) {
    facts->client = peerText(client);  // the facts name only the client: one system call, not two
  }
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
      endedEarly(facts, EndReason::ProxyRefused, header.err.text);
      co_return;
    }
    if (header.value.family != ProxyAddress::Family::None) {
      clientEnds = header.value;
      if (facts) facts->client = clientText(clientEnds);
    }
  }
  std::string preface = sendsHeader ? BackendPreface(t.Connect, clientEnds) : std::string();

  if (!server) {
    co_await dialAndRelay(PlainStream(std::move(client)), runtime, std::move(preface), std::move(hold),
                          std::move(facts));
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
  auto handshakeStart = ConnectionFacts::Clock::now();
  Handshake handshake = co_await authenticate(client, tls, server, handshakeLimit);
  if (facts) {
    NoteTlsFacts(*facts, tls.ssl());
    if (handshake.done()) facts->handshake = ConnectionFacts::Clock::now() - handshakeStart;
  }
  if (!handshake.done()) {
    if (facts) {
      if (handshake.timedOut) {
        facts->reason = EndReason::HandshakeTimeout;
      } else {
        long verify = tls.ssl() != nullptr ? SSL_get_verify_result(tls.ssl()) : X509_V_OK;
        NoteHandshakeFailed(*facts, tls.failureCode(), verify, handshake.err.errnum);
        facts->error = handshake.err.text;
      }
    }
    tls.close();
    PlainStream(std::move(client)).close();
    if (facts) ConnectionFinished(*facts);
    co_return;
  }
  // The backend's v2 header carries what the client's handshake settled.
  if (t.Connect.ProxyProtocol == "v2") {
    ProxyTlsFacts settled = TlsFactsOf(tls.ssl());
    preface = WriteProxyV2(clientEnds, &settled);
  }
  co_await dialAndRelay(std::move(tls), runtime, std::move(preface), std::move(hold), std::move(facts));
}

void EndConnectionsForDrain() {
  RunOnWorkers([] { EndRelaysForDrain(); });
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
