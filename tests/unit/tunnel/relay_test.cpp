// Unit tests of the two-way relay between TCP connections on loopback.
#include "tunnel/relay.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <time.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tunnel/asio_common.h"
#include "tunnel/ready_wait.h"
#include "tunnel/stream.h"

namespace veltrane {
namespace {

using asio::ip::tcp;
constexpr auto kBound = std::chrono::seconds(20);  // bounds every wait of these tests

// A plain stream the relay does not know for one: a pair of them is copied through the
// worker's block, not spliced.
struct CopiedStream : PlainStream {
  using PlainStream::PlainStream;
};

// A stream that takes at most a few bytes per write, so that every block leaves a rest
// that must be kept and drained in order.
struct ChokedStream : PlainStream {
  using PlainStream::PlainStream;
  std::size_t writeSome(const char* buf, std::size_t n, std::error_code& ec) {
    return PlainStream::writeSome(buf, std::min<std::size_t>(n, 997), ec);
  }
};

// A blocking descriptor on the test's side of a loopback connection; every call is bounded.
struct Peer {
  int fd = -1;
  ~Peer() {
    if (fd >= 0) ::close(fd);
  }
  void sendAll(const std::string& data) const {
    std::size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<std::size_t>(n);
    }
  }
  // Sends data and then the end of stream (the write side shut down).
  void sendAllThenEnd(const std::string& data) const {
    sendAll(data);
    ::shutdown(fd, SHUT_WR);
  }
  // Reads until the end of stream, an error, or max bytes.
  std::string readAll(std::size_t max = SIZE_MAX) const {
    std::string got;
    char buf[65536];
    while (got.size() < max) {
      ssize_t n = ::recv(fd, buf, std::min(sizeof buf, max - got.size()), 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }
  // Reads until the end of stream or an error; clean: the end came as a FIN (not a reset, an
  // error or the bound of the wait).
  std::string readToEnd(bool& clean) const {
    std::string got;
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        clean = n == 0;
        return got;
      }
      got.append(buf, static_cast<std::size_t>(n));
    }
  }
  // Whether the other end has gone: a read returns the end of stream or a reset.
  bool sawEnd() const {
    char c;
    ssize_t n = ::recv(fd, &c, 1, 0);
    return n <= 0;
  }
};

std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// One relay between two loopback connections, run by a worker thread of its own.
class RelayRig {
 public:
  RelayRig() : acceptor_(ctx_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
  ~RelayRig() {
    guard_.reset();
    ctx_.stop();
    if (worker_.joinable()) worker_.join();
  }

  // Connects the test's client and backend peers and starts the relay between them on the
  // relay's worker.
  template <class Client, class Backend>
  void start(const RelayOptions& opts) {
    tcp::socket client = connectPeer(app_client, 0, clientSendBuffer);
    tcp::socket backend = connectPeer(app_backend, backendBuffer, 0);
    asio::post(ctx_, [client = std::move(client), backend = std::move(backend), opts, state = state_]() mutable {
      Relay(Client(std::move(client)), Backend(std::move(backend)), opts, [state](const RelayOutcome& outcome) {
        state->endedAt = std::chrono::steady_clock::now();
        state->outcome = outcome;
        state->done = true;
      });
    });
    started_ = std::chrono::steady_clock::now();
    worker_ = std::thread([this] { ctx_.run(); });
  }

  bool waitDone() const {
    auto end = std::chrono::steady_clock::now() + kBound;
    while (!state_->done && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return state_->done;
  }
  bool done() const { return state_->done; }
  // CPU time the relay's worker thread has used so far.
  std::chrono::nanoseconds workerCpu() {
    clockid_t clock;
    timespec ts{};
    if (pthread_getcpuclockid(worker_.native_handle(), &clock) != 0 || clock_gettime(clock, &ts) != 0) return {};
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  }
  // From the start to the relay's end, once it has ended.
  std::chrono::steady_clock::duration lifetime() const { return state_->endedAt - started_; }
  // Runs fn on the relay's worker.
  void onWorker(std::function<void()> fn) { asio::post(ctx_, std::move(fn)); }
  // What the relay reported as it ended, once it has ended.
  const RelayOutcome& outcome() const { return state_->outcome; }

  Peer app_client, app_backend;
  // When set before start: the backend peer's receive buffer and the relay's send buffer
  // towards it, so that the backend's way holds only a few KiB while the backend does not read.
  int backendBuffer = 0;
  // When set before start: the client peer's send buffer, which bounds what it has in flight.
  int clientSendBuffer = 0;

 private:
  tcp::socket connectPeer(Peer& peer, int buffer, int sendBuffer) {
    peer.fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Before the connect: the window offered follows the receive buffer from the handshake on.
    if (buffer > 0) ::setsockopt(peer.fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    if (sendBuffer > 0) ::setsockopt(peer.fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    timeval tv{static_cast<time_t>(kBound.count()), 0};
    ::setsockopt(peer.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(peer.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    const int on = 1;  // small round trips must not wait for delayed acknowledgements
    ::setsockopt(peer.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(acceptor_.local_endpoint().port());
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(peer.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    tcp::socket accepted = acceptor_.accept();
    accepted.set_option(tcp::no_delay(true));
    if (buffer > 0) accepted.set_option(asio::socket_base::send_buffer_size(buffer));
    AcceptedAlone(accepted);  // as a connection's socket is: its close touches no epoll set
    return accepted;
  }

  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_{ctx_.get_executor()};
  tcp::acceptor acceptor_;
  std::thread worker_;
  struct State {
    std::atomic<bool> done{false};
    std::chrono::steady_clock::time_point endedAt{};  // written before done
    RelayOutcome outcome;                             // the same
  };
  std::chrono::steady_clock::time_point started_{};
  std::shared_ptr<State> state_ = std::make_shared<State>();  // outlives the relay's last handler
};

// Plain: two plain sockets, spliced. Copied: the same, copied through the worker's block.
// Choked: a receiver that takes a few bytes per write, so every block leaves a rest.
enum class Kind { Plain, Copied, Choked };

void PrintTo(Kind k, std::ostream* os) { *os << static_cast<int>(k); }

void startRelay(RelayRig& r, Kind kind, RelayOptions opts = {}) {
  switch (kind) {
    case Kind::Plain: r.start<PlainStream, PlainStream>(opts); break;
    case Kind::Copied: r.start<CopiedStream, CopiedStream>(opts); break;
    case Kind::Choked: r.start<ChokedStream, ChokedStream>(opts); break;
  }
}

RelayOptions halfClosing(std::uint32_t idleSeconds = 0) {
  RelayOptions opts;
  opts.halfClose = true;
  opts.idleSeconds = idleSeconds;
  return opts;
}

// Fills the peer's way towards the relay until a send would block for a moment (the relay's
// receive buffer and the peer's send buffer are full); returns the bytes sent.
std::size_t floodUntilBlocked(const Peer& p) {
  const std::string chunk = randomBytes(1 << 16, 9);
  std::size_t sent = 0;
  timeval shortWait{0, 200 * 1000};
  ::setsockopt(p.fd, SOL_SOCKET, SO_SNDTIMEO, &shortWait, sizeof shortWait);
  for (int i = 0; i < 100000; ++i) {  // bounded: the buffers hold a few MiB at most
    ssize_t n = ::send(p.fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  return sent;
}

// Closes the peer's socket with a reset, as a client that goes away abruptly does.
void resetPeer(Peer& p) {
  linger now{1, 0};
  ::setsockopt(p.fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
  ::close(p.fd);
  p.fd = -1;
}

// Sends up from the client and down from the backend at once, each read whole at the other
// end; returns what arrived (up at the backend, down at the client).
std::pair<std::string, std::string> exchangeBothWays(RelayRig& r, const std::string& up, const std::string& down) {
  std::string gotUp, gotDown;
  std::thread clientWriter([&] { r.app_client.sendAll(up); });
  std::thread backendWriter([&] { r.app_backend.sendAll(down); });
  std::thread backendReader([&] { gotUp = r.app_backend.readAll(up.size()); });
  gotDown = r.app_client.readAll(down.size());
  clientWriter.join();
  backendWriter.join();
  backendReader.join();
  return {gotUp, gotDown};
}

class RelayTest : public ::testing::TestWithParam<Kind> {};

TEST_P(RelayTest, PassesBytesBothWaysUnchanged) {
  RelayRig r;
  startRelay(r, GetParam());
  const std::string up = randomBytes(3 << 20, 1), down = randomBytes(2 << 20, 2);
  // Both directions at once, each larger than the socket buffers, so that writes fill up.
  auto [gotUp, gotDown] = exchangeBothWays(r, up, down);
  EXPECT_TRUE(gotUp == up) << "client to backend: " << gotUp.size() << " of " << up.size() << " bytes";
  EXPECT_TRUE(gotDown == down) << "backend to client: " << gotDown.size() << " of " << down.size() << " bytes";
  EXPECT_FALSE(r.done());
}

// Each round lets both directions fall idle, so a direction gives up its pipe and takes
// one again for the next burst; every round's bytes must still arrive whole and alone.
TEST_P(RelayTest, RoundTripsAfterIdleGaps) {
  RelayRig r;
  startRelay(r, GetParam());
  for (unsigned round = 0; round < 40; ++round) {
    const std::string request = randomBytes(100 + round * 997, round), reply = randomBytes(50 + round * 331, ~round);
    r.app_client.sendAll(request);
    ASSERT_TRUE(r.app_backend.readAll(request.size()) == request) << "round " << round;
    r.app_backend.sendAll(reply);
    ASSERT_TRUE(r.app_client.readAll(reply.size()) == reply) << "round " << round;
  }
  EXPECT_FALSE(r.done());
}

// Small messages both ways, one at a time, as a keep-alive client and its backend exchange them.
void smallRoundTrips(RelayRig& r, unsigned rounds, unsigned seed) {
  for (unsigned round = 0; round < rounds; ++round) {
    const std::string request = randomBytes(64, seed + round), reply = randomBytes(64, ~(seed + round));
    r.app_client.sendAll(request);
    ASSERT_TRUE(r.app_backend.readAll(request.size()) == request) << "round " << round;
    r.app_backend.sendAll(reply);
    ASSERT_TRUE(r.app_client.readAll(reply.size()) == reply) << "round " << round;
  }
}

// Reads n bytes at most chunk at a time, as a slow reader does.
std::string readInChunks(const Peer& p, std::size_t n, std::size_t chunk) {
  std::string got;
  std::vector<char> buf(chunk);
  for (std::size_t reads = 0; got.size() < n && reads < n + 1; ++reads) {  // bounded: a byte a read at worst
    ssize_t k = ::recv(p.fd, buf.data(), std::min(chunk, n - got.size()), 0);
    if (k <= 0) break;
    got.append(buf.data(), static_cast<std::size_t>(k));
  }
  return got;
}

// The backend's way holds only a few KiB and the backend reads in small pieces, so the relay's
// send takes only part of every message larger than that: the rest must go out first, whole
// and in order. On a spliced relay the sizes, in this order, reach each start of a burst: a
// short copied read sent in part (15 KiB), a full copied read whose burst goes on spliced
// (16 KiB and more), spliced bursts (1 MiB), and after a small spliced one a copied read again.
TEST_P(RelayTest, SendsThatTakePartOfAReadKeepEveryByteInOrder) {
  RelayRig r;
  r.backendBuffer = 1;  // raised to the system's least
  startRelay(r, GetParam());
  using relay_detail::kSmallRead;
  const std::size_t sizes[] = {64, 15 * 1024, kSmallRead, 3 * kSmallRead + 5, 1 << 20, 64, 15 * 1024, 15 * 1024};
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    const std::string message = randomBytes(sizes[i], static_cast<unsigned>(i));
    std::thread client([&] { r.app_client.sendAll(message); });
    std::string got = readInChunks(r.app_backend, message.size(), 1000);
    client.join();
    EXPECT_TRUE(got == message) << "message " << i << ": " << got.size() << " of " << message.size() << " bytes";
  }
  EXPECT_FALSE(r.done());
}

// Messages of every size up to a few blocks towards a backend that reads slowly through a
// small buffer: reads that the backend takes only in part, copied and spliced bursts and the
// switches between them must keep every byte in order.
TEST_P(RelayTest, MixedMessagesToASlowReaderArriveInOrder) {
  RelayRig r;
  r.backendBuffer = 16 * 1024;
  startRelay(r, GetParam());
  std::mt19937 gen(7);
  std::string all;
  std::vector<std::size_t> sizes;
  for (int i = 0; i < 120; ++i) {
    std::size_t n = i % 10 == 9 ? 20000 + gen() % 40000 : 1 + gen() % 5000;
    sizes.push_back(n);
    all += randomBytes(n, static_cast<unsigned>(i));
  }
  std::thread writer([&] {
    std::size_t off = 0;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      r.app_client.sendAll(all.substr(off, sizes[i]));
      off += sizes[i];
      if (i % 25 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));  // lets bursts end
    }
  });
  std::string got = readInChunks(r.app_backend, all.size(), 1500);
  writer.join();
  EXPECT_TRUE(got == all) << got.size() << " of " << all.size() << " bytes";
  EXPECT_FALSE(r.done());
}

// Small round trips, then a bulk both ways at once, then small ones again, with bulks around
// the size of a spliced relay's copied read: a burst that starts copied and goes on spliced,
// one that fills the copied read exactly, and the bursts that follow a spliced one.
TEST_P(RelayTest, BulkBetweenSmallMessagesKeepsEveryByteInOrder) {
  RelayRig r;
  startRelay(r, GetParam());
  using relay_detail::kSmallRead;
  const std::size_t sizes[] = {kSmallRead - 1, kSmallRead, kSmallRead + 1, 8 << 20, 300 * 1024, kSmallRead};
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    ASSERT_NO_FATAL_FAILURE(smallRoundTrips(r, 3, static_cast<unsigned>(10 * i)));
    const std::string up = randomBytes(sizes[i], static_cast<unsigned>(i)), down = randomBytes(sizes[i] + 3, ~static_cast<unsigned>(i));
    auto [gotUp, gotDown] = exchangeBothWays(r, up, down);
    EXPECT_TRUE(gotUp == up) << "bulk " << i << " up: " << gotUp.size() << " of " << up.size() << " bytes";
    EXPECT_TRUE(gotDown == down) << "bulk " << i << " down: " << gotDown.size() << " of " << down.size() << " bytes";
  }
  ASSERT_NO_FATAL_FAILURE(smallRoundTrips(r, 3, 99));
  EXPECT_FALSE(r.done());
}

// After small round trips a sender's last message comes with its end of stream or a reset,
// from either side, at sizes that a spliced relay reads copied (short or exactly full) or
// copied and then spliced: the end is seen at once, the last bytes of an end of stream arrive
// before the close, and the outcome names the side and how it went.
TEST_P(RelayTest, EndThatComesWithTheLastMessage) {
  using relay_detail::kSmallRead;
  for (bool fromClient : {true, false}) {
    for (bool reset : {false, true}) {
      for (std::size_t size : {std::size_t{64}, kSmallRead - 1, kSmallRead, std::size_t{100 * 1024}}) {
        SCOPED_TRACE(std::string(fromClient ? "client" : "backend") + (reset ? " resets" : " ends") + " after " +
                     std::to_string(size) + " bytes");
        RelayRig r;
        startRelay(r, GetParam());
        ASSERT_NO_FATAL_FAILURE(smallRoundTrips(r, 3, 5));
        Peer& sender = fromClient ? r.app_client : r.app_backend;
        Peer& receiver = fromClient ? r.app_backend : r.app_client;
        const std::string last = randomBytes(size, static_cast<unsigned>(size));
        sender.sendAll(last);  // the loopback buffers hold it all
        if (reset) {
          resetPeer(sender);
        } else {
          ::shutdown(sender.fd, SHUT_WR);
        }
        ASSERT_TRUE(r.waitDone());
        if (reset) {
          EXPECT_EQ(r.outcome().end, fromClient ? RelayEnd::ClientFailed : RelayEnd::BackendFailed);
          EXPECT_LE(receiver.readAll().size(), last.size());  // what came before the reset, then the end
        } else {
          EXPECT_TRUE(receiver.readAll() == last);
          EXPECT_EQ(r.outcome().end, fromClient ? RelayEnd::ClientClosed : RelayEnd::BackendClosed);
          EXPECT_EQ(fromClient ? r.outcome().up : r.outcome().down, 3 * 64 + size);
        }
      }
    }
  }
}

// With half-close, after small round trips: the request with its end, then the reply with
// its end, at sizes a spliced relay reads copied, copied and then spliced, or spliced.
TEST_P(RelayTest, HalfCloseAfterSmallMessages) {
  using relay_detail::kSmallRead;
  for (std::size_t size : {std::size_t{64}, kSmallRead, std::size_t{200 * 1024}}) {
    SCOPED_TRACE(std::to_string(size) + " bytes");
    RelayRig r;
    startRelay(r, GetParam(), halfClosing());
    ASSERT_NO_FATAL_FAILURE(smallRoundTrips(r, 3, 11));
    const std::string request = randomBytes(size, 1), reply = randomBytes(size + 7, 2);
    std::thread client([&] { r.app_client.sendAllThenEnd(request); });
    std::string gotRequest = r.app_backend.readAll();  // and its end
    client.join();
    EXPECT_TRUE(gotRequest == request) << gotRequest.size() << " of " << request.size() << " bytes";
    EXPECT_FALSE(r.done());
    std::thread backend([&] { r.app_backend.sendAllThenEnd(reply); });
    std::string gotReply = r.app_client.readAll();
    backend.join();
    EXPECT_TRUE(gotReply == reply) << gotReply.size() << " of " << reply.size() << " bytes";
    ASSERT_TRUE(r.waitDone());
    EXPECT_EQ(r.outcome().end, RelayEnd::ClientClosed);
    EXPECT_EQ(r.outcome().up, 3 * 64 + request.size());
    EXPECT_EQ(r.outcome().down, 3 * 64 + reply.size());
  }
}

TEST_P(RelayTest, ClientHalfCloseEndsBothConnections) {
  RelayRig r;
  startRelay(r, GetParam());
  r.app_client.sendAllThenEnd("request");
  // The backend-to-client direction was waiting on the backend: it must be woken.
  ASSERT_TRUE(r.waitDone());
  EXPECT_EQ(r.app_backend.readAll(), "request");
  EXPECT_TRUE(r.app_client.sawEnd());
  EXPECT_EQ(r.outcome().end, RelayEnd::ClientClosed);
  EXPECT_EQ(r.outcome().up, 7u);
  EXPECT_EQ(r.outcome().down, 0u);
}

// A keep-alive client's last request comes with its end: after earlier rounds the relay reads
// the end from the socket's remembered readiness, and no new edge would follow it.
TEST_P(RelayTest, LastRequestWithTheEndAfterManyRounds) {
  RelayRig r;
  startRelay(r, GetParam());
  for (unsigned round = 0; round < 5; ++round) {
    const std::string request = randomBytes(200 + round, round), reply = randomBytes(300 + round, ~round);
    r.app_client.sendAll(request);
    ASSERT_TRUE(r.app_backend.readAll(request.size()) == request) << "round " << round;
    r.app_backend.sendAll(reply);
    ASSERT_TRUE(r.app_client.readAll(reply.size()) == reply) << "round " << round;
  }
  const std::string last = randomBytes(150, 77);
  r.app_client.sendAllThenEnd(last);
  ASSERT_TRUE(r.waitDone());
  EXPECT_TRUE(r.app_backend.readAll() == last);
  EXPECT_EQ(r.outcome().end, RelayEnd::ClientClosed);
}

TEST_P(RelayTest, BackendReplyArrivesWholeBeforeTheClose) {
  RelayRig r;
  startRelay(r, GetParam());
  const std::string reply = randomBytes(1 << 20, 3);
  std::thread backend([&] {
    r.app_backend.sendAll(reply);
    ::close(r.app_backend.fd);
    r.app_backend.fd = -1;
  });
  std::string got = r.app_client.readAll();
  backend.join();
  EXPECT_TRUE(got == reply) << got.size() << " of " << reply.size() << " bytes";
  ASSERT_TRUE(r.waitDone());
  EXPECT_EQ(r.outcome().end, RelayEnd::BackendClosed);
  EXPECT_EQ(r.outcome().down, reply.size());
  EXPECT_EQ(r.outcome().up, 0u);
}

// The backend's reply and then its end, after small round trips: the client gets every byte
// of the reply and then a FIN, also when it has sent bytes the relay has not read (its
// direction stalls on a backend that reads nothing), which a close would answer with a reset;
// the backend, whose end the relay has read, gets what the relay sent it and then a FIN.
TEST_P(RelayTest, EndsWithEveryByteThenAFin) {
  struct Case {
    const char* name;
    bool unread;         // the client floods while the backend reads nothing
    bool backendCloses;  // the backend closes instead of ending its writing only
  };
  const std::string flood = randomBytes(1 << 16, 9);  // what floodUntilBlocked sends, over and over
  for (const Case& c : {Case{"nothing unread, the backend ends writing", false, false},
                        Case{"nothing unread, the backend closes", false, true},
                        Case{"the client's bytes unread, the backend ends writing", true, false}}) {
    SCOPED_TRACE(c.name);
    RelayRig r;
    r.backendBuffer = 4096;     // the client's direction stalls soon once the backend stops reading
    r.clientSendBuffer = 8192;  // what the client has in flight stays well within what a close drops
    startRelay(r, GetParam());
    ASSERT_NO_FATAL_FAILURE(smallRoundTrips(r, 2, 21));
    std::size_t flooded = c.unread ? floodUntilBlocked(r.app_client) : 0;
    if (c.unread) {
      ASSERT_GT(flooded, std::size_t{64 * 1024});
    }
    const std::string reply = randomBytes(300 * 1024, 5);
    std::thread backend([&] {
      r.app_backend.sendAll(reply);
      if (c.backendCloses) {
        ::close(r.app_backend.fd);
        r.app_backend.fd = -1;
      } else {
        ::shutdown(r.app_backend.fd, SHUT_WR);
      }
    });
    bool clean = false;
    std::string got = r.app_client.readToEnd(clean);
    backend.join();
    EXPECT_TRUE(got == reply) << got.size() << " of " << reply.size() << " bytes";
    EXPECT_TRUE(clean) << "the client's connection ended with " << std::strerror(errno);
    ASSERT_TRUE(r.waitDone());
    EXPECT_EQ(r.outcome().end, RelayEnd::BackendClosed);
    if (c.backendCloses) continue;
    bool backendClean = false;
    std::string up = r.app_backend.readToEnd(backendClean);
    EXPECT_TRUE(backendClean) << "the backend's connection ended with " << std::strerror(errno);
    EXPECT_LE(up.size(), flooded);
    for (std::size_t i = 0; i < up.size(); ++i) {
      if (up[i] != flood[i % flood.size()]) {
        ADD_FAILURE() << "the backend's byte " << i << " is not the client's";
        break;
      }
    }
  }
}

// A client that is still sending when the backend ends (an upload the backend answered early,
// say): however long its bytes keep coming, the reply reaches it whole and then a FIN, never a
// reset that would throw the reply's end away; what it sends after the end is dropped, and
// its own end lets the socket close.
TEST_P(RelayTest, ClientStillSendingGetsTheWholeReplyThenAFin) {
  RelayRig r;
  r.backendBuffer = 4096;  // the client's direction stalls soon: the backend reads nothing
  startRelay(r, GetParam());
  ASSERT_NO_FATAL_FAILURE(smallRoundTrips(r, 2, 23));
  std::thread client([&] { r.app_client.sendAllThenEnd(randomBytes(8 << 20, 8)); });
  const std::string reply = randomBytes(300 * 1024, 6);
  // Once the client's bytes back up to the relay, the backend answers and ends.
  pollfd p{r.app_backend.fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, static_cast<int>(kBound.count() * 1000)), 1);
  r.app_backend.sendAll(reply);
  ::shutdown(r.app_backend.fd, SHUT_WR);
  bool clean = false;
  std::string got = r.app_client.readToEnd(clean);
  EXPECT_TRUE(got == reply) << got.size() << " of " << reply.size() << " bytes";
  EXPECT_TRUE(clean) << "the client's connection ended with " << std::strerror(errno);
  client.join();
  ASSERT_TRUE(r.waitDone());
  EXPECT_EQ(r.outcome().end, RelayEnd::BackendClosed);
}

TEST_P(RelayTest, BlockedWriterIsWokenWhenTheOtherDirectionEnds) {
  RelayRig r;
  startRelay(r, GetParam());
  // The backend reads nothing, so client-to-backend ends up waiting for room to write.
  std::thread client([&] { r.app_client.sendAll(randomBytes(16 << 20, 4)); });
  pollfd p{r.app_backend.fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, static_cast<int>(kBound.count() * 1000)), 1);
  ::shutdown(r.app_backend.fd, SHUT_WR);
  ASSERT_TRUE(r.waitDone());
  EXPECT_TRUE(r.app_client.sawEnd());
  ::shutdown(r.app_client.fd, SHUT_RDWR);  // ends the writer if the send is still blocked
  client.join();
}

// ---- Half-close ----

TEST_P(RelayTest, HalfCloseLetsTheReplyFollowTheRequest) {
  RelayRig r;
  startRelay(r, GetParam(), halfClosing());
  const std::string request = randomBytes(3 << 20, 5), reply = randomBytes(5 << 20, 6);
  std::thread client([&] { r.app_client.sendAllThenEnd(request); });
  // The backend reads the whole request and its end before it answers.
  EXPECT_TRUE(r.app_backend.readAll() == request);
  client.join();
  EXPECT_FALSE(r.done());
  std::thread backend([&] { r.app_backend.sendAllThenEnd(reply); });
  std::string got = r.app_client.readAll();
  backend.join();
  EXPECT_TRUE(got == reply) << got.size() << " of " << reply.size() << " bytes";
  EXPECT_TRUE(r.waitDone());  // both directions ended: both closed
  EXPECT_TRUE(r.app_backend.sawEnd());
  // The client's end came first; every byte of both ways is counted.
  EXPECT_EQ(r.outcome().end, RelayEnd::ClientClosed);
  EXPECT_EQ(r.outcome().up, request.size());
  EXPECT_EQ(r.outcome().down, reply.size());
}

// The backend ends first; the client goes on sending after it has seen that end, and
// finishes its upload with its own end while the relay waits for the backend to take it.
TEST_P(RelayTest, HalfCloseFromTheBackendKeepsTheUploadWhole) {
  RelayRig r;
  startRelay(r, GetParam(), halfClosing());
  r.app_backend.sendAllThenEnd("ready");
  EXPECT_EQ(r.app_client.readAll(), "ready");  // and then the end of stream
  const std::string upload = randomBytes(8 << 20, 7);
  std::thread client([&] { r.app_client.sendAllThenEnd(upload); });
  // The backend reads slowly, so the relay waits on it with the client's end behind; the
  // client's socket is then closed both ways, which must not keep the worker busy: a busy
  // worker spends about the whole wait on the CPU, an idle one a small part of it (measured
  // against the wait itself, so a slower sanitizer build is judged by the same rule).
  auto cpuBefore = r.workerCpu();
  auto wallBefore = std::chrono::steady_clock::now();
  std::string got;
  char buf[64 * 1024];
  for (int i = 0; i < 100000; ++i) {  // bounded: the upload, 64 KiB at a time
    ssize_t n = ::recv(r.app_backend.fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  EXPECT_LT(r.workerCpu() - cpuBefore, (std::chrono::steady_clock::now() - wallBefore) / 2);
  client.join();
  EXPECT_TRUE(got == upload) << got.size() << " of " << upload.size() << " bytes";
  EXPECT_TRUE(r.waitDone());
}

TEST_P(RelayTest, HalfClosedClientThatResetsEndsTheRelay) {
  RelayRig r;
  startRelay(r, GetParam(), halfClosing());
  r.app_client.sendAllThenEnd("request");
  EXPECT_EQ(r.app_backend.readAll(), "request");
  // The backend never answers; nothing waits on the client now but the watch for errors.
  resetPeer(r.app_client);
  ASSERT_TRUE(r.waitDone());
  EXPECT_LT(r.lifetime(), std::chrono::seconds(5));
  EXPECT_TRUE(r.app_backend.sawEnd());
  EXPECT_EQ(r.outcome().end, RelayEnd::ClientClosed);  // its end of stream came before the reset
}

// ---- A client that leaves while the backend does not read ----

TEST_P(RelayTest, ClientThatResetsWhileTheBackendStallsEndsTheRelay) {
  for (bool halfClose : {false, true}) {
    RelayRig r;
    startRelay(r, GetParam(), halfClose ? halfClosing() : RelayOptions{});
    ASSERT_GT(floodUntilBlocked(r.app_client), 0u);
    EXPECT_FALSE(r.done());
    auto left = std::chrono::steady_clock::now();
    resetPeer(r.app_client);
    ASSERT_TRUE(r.waitDone()) << "half-close " << halfClose;
    EXPECT_EQ(r.outcome().end, RelayEnd::ClientFailed) << "half-close " << halfClose;
    EXPECT_LT(std::chrono::steady_clock::now() - left, std::chrono::seconds(2)) << "half-close " << halfClose;
    // The backend's connection is closed too, although it never read.
    pollfd p{r.app_backend.fd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, static_cast<int>(kBound.count() * 1000)), 1);
  }
}

// The backend stalls, catches up (the client's direction reads the client again), and stalls
// once more: the client's reset must still be seen in the second stall.
TEST_P(RelayTest, ClientThatResetsInALaterStallEndsTheRelay) {
  RelayRig r;
  startRelay(r, GetParam());
  std::size_t sent = floodUntilBlocked(r.app_client);
  ASSERT_GT(sent, 0u);
  ASSERT_EQ(r.app_backend.readAll(sent).size(), sent);
  // Nothing is in flight now: the relay's next wait is to read the client.
  r.app_client.sendAll("x");
  ASSERT_EQ(r.app_backend.readAll(1), "x");
  ASSERT_GT(floodUntilBlocked(r.app_client), 0u);
  EXPECT_FALSE(r.done());
  auto left = std::chrono::steady_clock::now();
  resetPeer(r.app_client);
  ASSERT_TRUE(r.waitDone());
  EXPECT_EQ(r.outcome().end, RelayEnd::ClientFailed);
  EXPECT_LT(std::chrono::steady_clock::now() - left, std::chrono::seconds(2));
}

// ---- Idle time-out ----

TEST_P(RelayTest, IdleConnectionEndsAfterItsLimit) {
  RelayRig r;
  RelayOptions opts;
  opts.idleSeconds = 1;
  startRelay(r, GetParam(), opts);
  r.app_client.sendAll("hello");
  EXPECT_EQ(r.app_backend.readAll(5), "hello");
  ASSERT_TRUE(r.waitDone());
  EXPECT_GE(r.lifetime(), std::chrono::seconds(1));
  EXPECT_LT(r.lifetime(), std::chrono::milliseconds(3500));
  EXPECT_TRUE(r.app_client.sawEnd());
  EXPECT_TRUE(r.app_backend.sawEnd());
  EXPECT_EQ(r.outcome().end, RelayEnd::IdleTimeout);
  EXPECT_EQ(r.outcome().up, 5u);
}

TEST_P(RelayTest, BusyConnectionOutlivesItsIdleLimit) {
  RelayRig r;
  RelayOptions opts;
  opts.idleSeconds = 1;
  startRelay(r, GetParam(), opts);
  // A byte every 150 ms, one way or the other, for 3 s: never a second without traffic.
  for (int i = 0; i < 20; ++i) {
    Peer& from = i % 2 == 0 ? r.app_client : r.app_backend;
    Peer& to = i % 2 == 0 ? r.app_backend : r.app_client;
    from.sendAll("x");
    ASSERT_EQ(to.readAll(1), "x") << "round " << i;
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  EXPECT_FALSE(r.done());
  ASSERT_TRUE(r.waitDone());  // and once it falls still it ends
}

TEST_P(RelayTest, HalfClosedConnectionEndsWhenIdle) {
  RelayRig r;
  startRelay(r, GetParam(), halfClosing(1));
  ::shutdown(r.app_client.fd, SHUT_WR);
  EXPECT_EQ(r.app_backend.readAll(), "");  // the half-close arrived
  ASSERT_TRUE(r.waitDone());                // the backend never ends its direction
  EXPECT_LT(r.lifetime(), std::chrono::milliseconds(3500));
}

// ---- A drain that runs out ----

TEST_P(RelayTest, DrainEndsOnlyDrainableRelaysWithTheirCounts) {
  for (bool drainable : {true, false}) {
    RelayRig r;
    RelayOptions opts;
    opts.drainable = drainable;
    startRelay(r, GetParam(), opts);
    r.app_client.sendAll("abc");
    ASSERT_EQ(r.app_backend.readAll(3), "abc");
    std::promise<void> ran;
    r.onWorker([&ran] {
      EndRelaysForDrain();
      ran.set_value();
    });
    ASSERT_EQ(ran.get_future().wait_for(kBound), std::future_status::ready);
    if (!drainable) {
      // A relay it would have ended has its streams closed by now; this one still relays.
      r.app_client.sendAll("d");
      EXPECT_EQ(r.app_backend.readAll(1), "d");
      EXPECT_FALSE(r.done());
      continue;
    }
    ASSERT_TRUE(r.waitDone());
    EXPECT_EQ(r.outcome().end, RelayEnd::Drained);
    EXPECT_EQ(r.outcome().up, 3u);
    EXPECT_TRUE(r.app_client.sawEnd());
    EXPECT_TRUE(r.app_backend.sawEnd());
  }
}

#ifdef VELTRANE_SPLICE
// ---- The worker's pipes ----

// A worker holds at most its share of enlarged pipes, lent or kept, and the share of one it
// closes goes to the next pipe it makes; whichever pipes it keeps, every pipe still works.
TEST(RelayPipes, EnlargedPipesStayWithinTheWorkersShare) {
  int probe[2];
  ASSERT_EQ(::pipe2(probe, O_CLOEXEC), 0);
  const bool enlarges = ::fcntl(probe[1], F_SETPIPE_SZ, relay_detail::kLargePipeBytes) >= relay_detail::kLargePipeBytes;
  ::close(probe[0]);
  ::close(probe[1]);
  if (!enlarges) GTEST_SKIP() << "this user may not enlarge pipes";

  using relay_detail::PipeLease;
  constexpr std::size_t kTaken = relay_detail::kLargePipes + 3;
  // A thread of its own: the pipes and their count belong to the worker thread.
  std::thread worker([] {
    // Released with the large ones first, then last: either way the kept ones are reused.
    for (bool largeFirst : {true, false, true}) {
      std::vector<std::unique_ptr<PipeLease>> leases;
      std::size_t large = 0;
      for (std::size_t i = 0; i < kTaken; ++i) {
        leases.push_back(std::make_unique<PipeLease>());
        ASSERT_TRUE(leases.back()->take());
        int size = ::fcntl(leases.back()->writeEnd(), F_GETPIPE_SZ);
        large += size >= relay_detail::kLargePipeBytes;
        // A byte through each pipe: kept or new, it is a working, empty pipe.
        char c = 'p';
        ASSERT_EQ(::write(leases.back()->writeEnd(), &c, 1), 1);
        ASSERT_EQ(::read(leases.back()->readEnd(), &c, 1), 1);
      }
      EXPECT_EQ(large, relay_detail::kLargePipes) << "large first " << largeFirst;
      std::stable_partition(leases.begin(), leases.end(), [largeFirst](const std::unique_ptr<PipeLease>& l) {
        return (::fcntl(l->writeEnd(), F_GETPIPE_SZ) >= relay_detail::kLargePipeBytes) == largeFirst;
      });
      for (auto& l : leases) l->release(true);
    }
  });
  worker.join();
}
#endif

INSTANTIATE_TEST_SUITE_P(Streams, RelayTest, ::testing::Values(Kind::Plain, Kind::Copied, Kind::Choked),
                         [](const auto& info) {
                           switch (info.param) {
                             case Kind::Plain: return std::string("Plain");
                             case Kind::Copied: return std::string("Copied");
                             case Kind::Choked: return std::string("Choked");
                           }
                           return std::string();
                         });

}  // namespace
}  // namespace veltrane
