// Unit tests of the relay's waits for readiness on loopback sockets.
#include "tunnel/ready_wait.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <optional>

#include "tunnel/asio_common.h"

#include <chrono>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace veltrane {
namespace {

using asio::ip::tcp;

// A connected pair on loopback: ours on the test's loop (non-blocking), the peer blocking.
// alone: ours is told it has no duplicate, as a connection's accepted socket is.
struct Pair {
  asio::io_context ctx{1};
  tcp::socket ours{ctx}, peer{ctx};
  explicit Pair(bool alone = false) {
    tcp::acceptor acceptor(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    peer.connect(acceptor.local_endpoint());
    ours = acceptor.accept();
    ours.native_non_blocking(true);
    if (alone) AcceptedAlone(ours);
  }
};

// What one wait saw; the owner is what the wait keeps alive until it ends.
struct Outcome {
  int calls = 0;
  std::error_code ec;
};

void note(void* owner, void*, const std::error_code& ec) {
  auto* o = static_cast<Outcome*>(owner);
  ++o->calls;
  o->ec = ec;
}

// Reads until the socket says it would block, as the relay does before a known wait.
void drain(tcp::socket& s) {
  char buf[4096];
  for (int i = 0; i < 1000 && ::recv(s.native_handle(), buf, sizeof buf, 0) > 0; ++i) {
  }
}

// Runs the loop until the wait has ended or a bound has passed.
void runUntil(asio::io_context& ctx, const Outcome& o) {
  for (int i = 0; i < 2000 && o.calls == 0; ++i) {
    ctx.restart();  // a loop that ran out of work stays stopped until restarted
    ctx.run_for(std::chrono::milliseconds(5));
  }
}

// The outcome given as the wait's argument, the owner apart from it.
void noteArg(void*, void* arg, const std::error_code& ec) { note(arg, nullptr, ec); }

TEST(ReadyWaitTest, WaitAfterWouldBlockEndsWhenBytesCome) {
  Pair p;
  Outcome o;
  auto owner = std::make_shared<int>(0);
  std::weak_ptr<int> watch = owner;
  ReadyWait wait;
  drain(p.ours);
  wait.start(p.ours, asio::socket_base::wait_read, true, std::move(owner), &noteArg, &o);
  p.ctx.run_for(std::chrono::milliseconds(50));
  EXPECT_EQ(o.calls, 0);  // nothing to read yet: no early wake-up
  EXPECT_FALSE(watch.expired());  // kept by the pending wait
  asio::write(p.peer, asio::buffer(std::string("x")));
  runUntil(p.ctx, o);
  EXPECT_EQ(o.calls, 1);
  EXPECT_FALSE(o.ec) << o.ec.message();
  EXPECT_TRUE(watch.expired());  // let go once it ended
}

// Every round reads to would-block and waits again: no wake-up may be lost between them.
TEST(ReadyWaitTest, ManyRoundsLoseNoWakeUp) {
  Pair p;
  ReadyWait wait;
  Outcome o;
  std::shared_ptr<void> self(&o, [](void*) {});
  for (int round = 0; round < 300; ++round) {
    drain(p.ours);
    o.calls = 0;
    wait.start(p.ours, asio::socket_base::wait_read, true, self, &note, nullptr);
    asio::write(p.peer, asio::buffer(std::string(1 + round % 7, 'r')));
    runUntil(p.ctx, o);
    ASSERT_EQ(o.calls, 1) << "round " << round;
    ASSERT_FALSE(o.ec) << o.ec.message();
  }
}

// known false: the socket may already be ready (bytes came before the wait), so the wait
// looks at it first instead of waiting for a new edge.
TEST(ReadyWaitTest, UnknownStateWaitSeesBytesAlreadyThere) {
  Pair p;
  asio::write(p.peer, asio::buffer(std::string("early")));
  p.ctx.run_for(std::chrono::milliseconds(20));  // the reactor may take the edge meanwhile
  Outcome o;
  ReadyWait wait;
  wait.start(p.ours, asio::socket_base::wait_read, false, std::shared_ptr<void>(&o, [](void*) {}), &note, nullptr);
  runUntil(p.ctx, o);
  EXPECT_EQ(o.calls, 1);
  EXPECT_FALSE(o.ec);
}

TEST(ReadyWaitTest, WaitForRoomEndsWhenThePeerReads) {
  Pair p;
  const std::string chunk(64 * 1024, 'w');
  std::size_t sent = 0;
  for (int i = 0; i < 10000; ++i) {  // bounded: the buffers hold a few MiB
    ssize_t n = ::send(p.ours.native_handle(), chunk.data(), chunk.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ASSERT_GT(sent, 0u);
  Outcome o;
  ReadyWait wait;
  wait.start(p.ours, asio::socket_base::wait_write, true, std::shared_ptr<void>(&o, [](void*) {}), &note, nullptr);
  p.ctx.run_for(std::chrono::milliseconds(30));
  EXPECT_EQ(o.calls, 0);
  std::vector<char> buf(1 << 20);
  std::size_t got = 0;
  while (got < sent) {
    std::size_t n = p.peer.read_some(asio::buffer(buf));
    got += n;
    if (o.calls == 0) p.ctx.poll();
  }
  runUntil(p.ctx, o);
  EXPECT_EQ(o.calls, 1);
  EXPECT_FALSE(o.ec);
}

// Closing the socket ends its pending wait with operation_aborted, as the relay's end does,
// also where the close takes the socket out of no epoll set (an accepted socket told alone).
TEST(ReadyWaitTest, CloseEndsThePendingWait) {
  for (bool alone : {false, true}) {
    SCOPED_TRACE(alone ? "told alone" : "as accepted");
    Pair p(alone);
    Outcome o;
    ReadyWait wait;
    drain(p.ours);
    wait.start(p.ours, asio::socket_base::wait_read, true, std::shared_ptr<void>(&o, [](void*) {}), &note, nullptr);
    p.ours.close();
    runUntil(p.ctx, o);
    EXPECT_EQ(o.calls, 1);
    EXPECT_EQ(o.ec, asio::error::operation_aborted);
  }
}

// A loop destroyed with the wait still pending lets its owner go without calling it.
TEST(ReadyWaitTest, LoopDestroyedWithTheWaitPendingReleasesTheOwner) {
  std::weak_ptr<Outcome> watch;
  {
    auto p = std::make_unique<Pair>();
    auto owner = std::make_shared<Outcome>();
    watch = owner;
    auto wait = std::make_unique<ReadyWait>();
    drain(p->ours);
    wait->start(p->ours, asio::socket_base::wait_read, true, std::move(owner), &note, nullptr);
    p->ctx.run_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(watch.expired());
    p.reset();  // sockets and loop go; the wait object outlives them here
    EXPECT_TRUE(watch.expired());
  }
}

// ---- A wait after a short read: the peer's end may have come with the last bytes ----

// Lets the reactor take what is already on the socket while no wait is pending: once the
// socket shows what (a poll event) is there, one turn of the loop with work pending runs the
// reactor's zero time-out wait.
void settle(asio::io_context& ctx, tcp::socket& s, short what) {
  pollfd p{s.native_handle(), what, 0};
  for (int i = 0; i < 2000 && ::poll(&p, 1, 5) == 0; ++i) {
  }
  asio::steady_timer keep(ctx, std::chrono::hours(1));  // work, so that poll runs the reactor
  keep.async_wait([](const std::error_code&) {});
  ctx.restart();
  ctx.poll();
  keep.cancel();
  ctx.restart();
  ctx.poll();
}

// What the peer does around the wait that follows a short read.
enum class Then {
  EndWithLastBytes,  // bytes and the end together, taken by the reactor before the wait
  EndAfterTheWait,   // the end alone, after the wait began: a new edge
  Reset,             // the peer resets; its error is there before the wait
  MoreBytesLater,    // no end: the wait must not end before the peer's next bytes
  OursClosed,        // our socket is closed under the wait
};

struct EndCase {
  const char* name;
  Then then;
  bool watchedBefore;  // an earlier such wait on the socket added the end's bit already
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class ShortReadWaitTest : public ::testing::TestWithParam<EndCase> {};

// Reads what is there into got; returns recv's last result (0: the end, -1: errno).
ssize_t readShort(tcp::socket& s, std::string& got) {
  char buf[4096];
  ssize_t n = ::recv(s.native_handle(), buf, sizeof buf, 0);
  if (n > 0) got.append(buf, static_cast<std::size_t>(n));
  return n;
}

TEST_P(ShortReadWaitTest, EndsExactlyWhenThePeerGivesCause) {
  const EndCase& c = GetParam();
  Pair p;
  ReadyWait wait;
  Outcome o;
  std::shared_ptr<void> self(&o, [](void*) {});
  std::string got;
  if (c.watchedBefore) {
    asio::write(p.peer, asio::buffer(std::string("first")));
    settle(p.ctx, p.ours, POLLIN);
    ASSERT_EQ(readShort(p.ours, got), 5);
    wait.start(p.ours, asio::socket_base::wait_read, false, self, &note, nullptr);
    asio::write(p.peer, asio::buffer(std::string("second")));
    runUntil(p.ctx, o);
    ASSERT_EQ(o.calls, 1);
    ASSERT_EQ(readShort(p.ours, got), 6);
    o = {};
  }
  switch (c.then) {
    case Then::EndWithLastBytes:
      asio::write(p.peer, asio::buffer(std::string("last")));
      p.peer.shutdown(tcp::socket::shutdown_send);
      settle(p.ctx, p.ours, POLLRDHUP);
      ASSERT_EQ(readShort(p.ours, got), 4);
      break;
    case Then::EndAfterTheWait:
    case Then::MoreBytesLater:
    case Then::OursClosed:
      asio::write(p.peer, asio::buffer(std::string("some")));
      settle(p.ctx, p.ours, POLLIN);
      ASSERT_EQ(readShort(p.ours, got), 4);
      break;
    case Then::Reset: {
      linger now{1, 0};
      ASSERT_EQ(::setsockopt(p.peer.native_handle(), SOL_SOCKET, SO_LINGER, &now, sizeof now), 0);
      p.peer.close();
      settle(p.ctx, p.ours, POLLERR);
      break;
    }
  }
  wait.start(p.ours, asio::socket_base::wait_read, false, self, &note, nullptr);
  switch (c.then) {
    case Then::EndWithLastBytes:
    case Then::Reset:
      runUntil(p.ctx, o);
      ASSERT_EQ(o.calls, 1) << "a pending end must wake the wait";
      EXPECT_FALSE(o.ec) << o.ec.message();
      if (c.then == Then::Reset) {
        EXPECT_EQ(readShort(p.ours, got), -1);
      } else {
        EXPECT_EQ(readShort(p.ours, got), 0);
      }
      break;
    case Then::EndAfterTheWait:
      p.ctx.restart();
      p.ctx.poll();
      EXPECT_EQ(o.calls, 0);
      p.peer.shutdown(tcp::socket::shutdown_send);
      runUntil(p.ctx, o);
      ASSERT_EQ(o.calls, 1);
      EXPECT_EQ(readShort(p.ours, got), 0);
      break;
    case Then::MoreBytesLater:
      p.ctx.restart();
      p.ctx.run_for(std::chrono::milliseconds(50));
      EXPECT_EQ(o.calls, 0) << "woken with nothing there";
      asio::write(p.peer, asio::buffer(std::string("more")));
      runUntil(p.ctx, o);
      ASSERT_EQ(o.calls, 1);
      EXPECT_EQ(readShort(p.ours, got), 4);
      break;
    case Then::OursClosed:
      p.ours.close();
      runUntil(p.ctx, o);
      ASSERT_EQ(o.calls, 1);
      EXPECT_EQ(o.ec, asio::error::operation_aborted);
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Ends, ShortReadWaitTest,
    ::testing::Values(EndCase{"EndWithLastBytesFirstWait", Then::EndWithLastBytes, false},
                      EndCase{"EndWithLastBytesLaterWait", Then::EndWithLastBytes, true},
                      EndCase{"EndAfterTheWaitFirstWait", Then::EndAfterTheWait, false},
                      EndCase{"EndAfterTheWaitLaterWait", Then::EndAfterTheWait, true},
                      EndCase{"ResetFirstWait", Then::Reset, false}, EndCase{"ResetLaterWait", Then::Reset, true},
                      EndCase{"MoreBytesLaterFirstWait", Then::MoreBytesLater, false},
                      EndCase{"MoreBytesLaterLaterWait", Then::MoreBytesLater, true},
                      EndCase{"OursClosedFirstWait", Then::OursClosed, false},
                      EndCase{"OursClosedLaterWait", Then::OursClosed, true}),
    [](const ::testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });

// A closed socket's descriptor number, and the reactor's state kept for it, go to the next
// socket: an end seen on the old one must not wake a wait on the new one.
// Also where the old socket's close took it out of no epoll set (told alone, as a connection's
// accepted socket is).
class ReusedDescriptorTest : public ::testing::TestWithParam<bool> {};

TEST_P(ReusedDescriptorTest, GetsNoneOfTheOldSocketsEnd) {
  asio::io_context ctx{1};
  const bool alone = GetParam();
  auto connect = [&ctx, alone](tcp::socket& ours, tcp::socket& peer) {
    tcp::acceptor acceptor(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    peer.connect(acceptor.local_endpoint());
    ours = acceptor.accept();
    ours.native_non_blocking(true);
    if (alone) AcceptedAlone(ours);
  };
  Outcome o;
  std::shared_ptr<void> self(&o, [](void*) {});
  ReadyWait wait;
  std::string got;
  int oldFd = -1;
  {
    tcp::socket ours(ctx), peer(ctx);
    connect(ours, peer);
    oldFd = ours.native_handle();
    asio::write(peer, asio::buffer(std::string("a")));
    settle(ctx, ours, POLLIN);
    ASSERT_EQ(readShort(ours, got), 1);
    wait.start(ours, asio::socket_base::wait_read, false, self, &note, nullptr);
    peer.shutdown(tcp::socket::shutdown_send);
    runUntil(ctx, o);
    ASSERT_EQ(o.calls, 1);
    ASSERT_EQ(readShort(ours, got), 0);
    settle(ctx, ours, POLLRDHUP);
  }
  o = {};
  tcp::socket ours(ctx), peer(ctx);
  connect(ours, peer);
  RecordProperty("sameNumber", ours.native_handle() == oldFd ? "yes" : "no");
  asio::write(peer, asio::buffer(std::string("b")));
  settle(ctx, ours, POLLIN);
  ASSERT_EQ(readShort(ours, got), 1);
  for (int round = 0; round < 2; ++round) {  // the socket's first such wait, then a later one
    wait.start(ours, asio::socket_base::wait_read, false, self, &note, nullptr);
    ctx.restart();
    ctx.run_for(std::chrono::milliseconds(50));
    EXPECT_EQ(o.calls, 0) << "round " << round << ": woken by the old socket's end";
    asio::write(peer, asio::buffer(std::string("c")));
    runUntil(ctx, o);
    ASSERT_EQ(o.calls, 1) << "round " << round;
    ASSERT_EQ(readShort(ours, got), 1) << "round " << round;
    o = {};
  }
}

INSTANTIATE_TEST_SUITE_P(Closes, ReusedDescriptorTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "ToldAlone" : "AsAccepted"; });

// ---- The waits of coroutines: a handshake's, a dial's, the accept loop's ----

// What ends a coroutine's wait that follows a would-block.
enum class Ends {
  BytesCome,    // the peer writes: the wait ends without an error
  Deadline,     // the other side of a race wins: the wait is cancelled
  Closed,       // our socket is closed under the wait
  RoomForWrite, // a write wait on a full socket: the peer reads
};

struct CoWaitCase {
  const char* name;
  Ends ends;
};

void PrintTo(const CoWaitCase& c, std::ostream* os) { *os << c.name; }

class CoroutineWaitTest : public ::testing::TestWithParam<CoWaitCase> {};

// Runs the loop until done is set or a bound has passed.
void runUntilSet(asio::io_context& ctx, const std::optional<std::error_code>& done) {
  for (int i = 0; i < 2000 && !done; ++i) {
    ctx.restart();
    ctx.run_for(std::chrono::milliseconds(5));
  }
}

// Fills the socket's send side until it would block; the bytes sent.
std::size_t fill(tcp::socket& s) {
  const std::string chunk(64 * 1024, 'w');
  std::size_t sent = 0;
  for (int i = 0; i < 10000; ++i) {  // bounded: the buffers hold a few MiB
    ssize_t n = ::send(s.native_handle(), chunk.data(), chunk.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  return sent;
}

// The wait ends exactly when its cause comes, and a wait ended by a deadline leaves the socket
// as it was: the next wait on it still ends when bytes come.
TEST_P(CoroutineWaitTest, EndsOnItsCauseOnly) {
  using namespace asio::experimental::awaitable_operators;
  const CoWaitCase& c = GetParam();
  Pair p;
  std::size_t sent = 0;
  if (c.ends == Ends::RoomForWrite) {
    sent = fill(p.ours);
    ASSERT_GT(sent, 0u);
  } else {
    drain(p.ours);
  }
  const auto type = c.ends == Ends::RoomForWrite ? asio::socket_base::wait_write : asio::socket_base::wait_read;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(c.ends == Ends::Deadline ? 50 : 60000);
  std::optional<std::error_code> done;
  bool timedOut = false;
  asio::co_spawn(
      p.ctx,
      [&]() -> asio::awaitable<void> {
        auto first = co_await (WaitAfterWouldBlock(p.ours, type) || [&]() -> asio::awaitable<void> {
          asio::steady_timer timer(p.ctx, limit);
          co_await timer.async_wait(kNoThrow);
        }());
        if (first.index() == 0) {
          done = std::get<0>(first);
        } else {
          timedOut = true;
          done = std::error_code();
        }
      },
      kRethrow);
  p.ctx.restart();
  p.ctx.run_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(done) << "woken before its cause";
  switch (c.ends) {
    case Ends::BytesCome: asio::write(p.peer, asio::buffer(std::string("x"))); break;
    case Ends::Deadline: break;
    case Ends::Closed: p.ours.close(); break;
    case Ends::RoomForWrite: {
      std::vector<char> buf(1 << 20);
      for (std::size_t got = 0; got < sent;) got += p.peer.read_some(asio::buffer(buf));
      break;
    }
  }
  runUntilSet(p.ctx, done);
  ASSERT_TRUE(done);
  EXPECT_EQ(timedOut, c.ends == Ends::Deadline);
  if (c.ends == Ends::Closed) {
    EXPECT_EQ(*done, asio::error::operation_aborted);
    return;
  }
  EXPECT_FALSE(*done) << done->message();
  if (c.ends != Ends::Deadline) return;
  // The cancelled wait is gone from the socket's queue: a new one still wakes for bytes.
  std::optional<std::error_code> again;
  asio::co_spawn(
      p.ctx, [&]() -> asio::awaitable<void> { again = co_await WaitAfterWouldBlock(p.ours, asio::socket_base::wait_read); },
      kRethrow);
  p.ctx.restart();
  p.ctx.poll();
  EXPECT_FALSE(again);
  asio::write(p.peer, asio::buffer(std::string("y")));
  runUntilSet(p.ctx, again);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again) << again->message();
}

INSTANTIATE_TEST_SUITE_P(Causes, CoroutineWaitTest,
                         ::testing::Values(CoWaitCase{"BytesCome", Ends::BytesCome}, CoWaitCase{"Deadline", Ends::Deadline},
                                           CoWaitCase{"Closed", Ends::Closed},
                                           CoWaitCase{"RoomForWrite", Ends::RoomForWrite}),
                         [](const ::testing::TestParamInfo<CoWaitCase>& info) { return std::string(info.param.name); });

// A socket born non-blocking and assigned, as a dial makes it: BornNonBlocking tells Asio so
// (a read on it would block the loop otherwise).
TEST(CoroutineWaitTest, SocketBornNonBlockingIsKnownAsSuch) {
  asio::io_context ctx{1};
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  tcp::socket born(ctx);
  born.assign(tcp::v4(), fd);
  BornNonBlocking(born);
  EXPECT_TRUE(born.native_non_blocking());  // Asio's waits set the mode no second time
  EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
}

// A loop destroyed with a coroutine's wait pending frees the wait and its coroutine.
TEST(CoroutineWaitTest, LoopDestroyedWithTheWaitPending) {
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> watch = alive;
  {
    Pair p;
    drain(p.ours);
    asio::co_spawn(
        p.ctx,
        [&p, keep = std::move(alive)]() -> asio::awaitable<void> {
          co_await WaitAfterWouldBlock(p.ours, asio::socket_base::wait_read);
          (void)keep;
        },
        kRethrow);
    p.ctx.run_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(watch.expired());
  }
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace veltrane
