// Unit tests of the relay's waits for readiness on loopback sockets.
#include "tunnel/ready_wait.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace veltrane {
namespace {

using asio::ip::tcp;

// A connected pair on loopback: ours on the test's loop (non-blocking), the peer blocking.
struct Pair {
  asio::io_context ctx{1};
  tcp::socket ours{ctx}, peer{ctx};
  Pair() {
    tcp::acceptor acceptor(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    peer.connect(acceptor.local_endpoint());
    ours = acceptor.accept();
    ours.native_non_blocking(true);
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

// Closing the socket ends its pending wait with operation_aborted, as the relay's end does.
TEST(ReadyWaitTest, CloseEndsThePendingWait) {
  Pair p;
  Outcome o;
  ReadyWait wait;
  drain(p.ours);
  wait.start(p.ours, asio::socket_base::wait_read, true, std::shared_ptr<void>(&o, [](void*) {}), &note, nullptr);
  p.ours.close();
  runUntil(p.ctx, o);
  EXPECT_EQ(o.calls, 1);
  EXPECT_EQ(o.ec, asio::error::operation_aborted);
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

}  // namespace
}  // namespace veltrane
