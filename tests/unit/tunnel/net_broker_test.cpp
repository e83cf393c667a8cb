// Unit tests of the dial through a broker: lookups and connects made on the process's behalf.
#include "tunnel/net_broker.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "tunnel/deadline.h"
#include "tunnel/dial.h"

namespace veltrane {
namespace {

using namespace std::chrono_literals;

// What the test broker was asked, and what it answers: the name "backend.test" is loopback, any
// other name does not exist; connects go to ::connect unless refuseConnects is set.
std::atomic<int> lookups{0};
std::atomic<int> connects{0};
std::atomic<bool> refuseConnects{false};
std::atomic<unsigned short> lookedUpPort{0};

asio::awaitable<HostAnswer> testLookup(std::string host, unsigned short port, Deadline) {
  ++lookups;
  lookedUpPort = port;
  HostAnswer answer;
  if (host == "backend.test") {
    answer.addresses.push_back(asio::ip::make_address("127.0.0.1"));
  } else {
    answer.error = asio::error::host_not_found;
  }
  co_return answer;
}

asio::awaitable<int> testConnect(int fd, asio::ip::tcp::endpoint endpoint) {
  ++connects;
  if (refuseConnects) co_return EACCES;
  int rc = ::connect(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size()));
  co_return rc == 0 ? 0 : errno;
}

const NetBroker kTestBroker{&testLookup, &testConnect};

class NetBrokerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lookups = 0;
    connects = 0;
    refuseConnects = false;
    SetNetBroker(&kTestBroker);
  }
  void TearDown() override { SetNetBroker(nullptr); }

  // Dials host:port through the broker; the error text, "" on success.
  std::string dial(const std::string& host, std::int32_t port) {
    std::optional<Error> out;
    asio::co_spawn(
        ctx,
        [](asio::ip::tcp::socket* s, std::string h, std::int32_t p, std::optional<Error>* out) -> asio::awaitable<void> {
          *out = co_await dialTcp(*s, std::move(h), p, Deadline{std::chrono::steady_clock::now() + 10s});
        }(&socket, host, port, &out),
        kRethrow);
    ctx.restart();
    ctx.run_for(20s);
    EXPECT_TRUE(out.has_value()) << "the dial did not end";
    return out ? out->text : "no result";
  }

  asio::io_context ctx;
  asio::ip::tcp::socket socket{ctx};
  asio::ip::tcp::acceptor acceptor{ctx, {asio::ip::make_address("127.0.0.1"), 0}};
};

// A named backend is looked up and connected through the broker, and the connection carries
// bytes both ways like one the dial made itself.
TEST_F(NetBrokerTest, NamedBackendIsLookedUpAndConnectedThroughIt) {
  EXPECT_EQ(dial("backend.test", acceptor.local_endpoint().port()), "");
  EXPECT_EQ(lookups, 1);
  EXPECT_EQ(lookedUpPort, acceptor.local_endpoint().port());
  EXPECT_EQ(connects, 1);
  asio::ip::tcp::socket accepted = acceptor.accept();
  asio::write(socket, asio::buffer(std::string("ping")));
  std::string got(4, '\0');
  asio::read(accepted, asio::buffer(got));
  EXPECT_EQ(got, "ping");
}

// A numeric backend needs no lookup; its connect still goes through the broker.
TEST_F(NetBrokerTest, NumericBackendIsConnectedThroughItWithoutALookup) {
  EXPECT_EQ(dial("127.0.0.1", acceptor.local_endpoint().port()), "");
  EXPECT_EQ(lookups, 0);
  EXPECT_EQ(connects, 1);
}

struct FailureCase {
  const char* name;
  std::string host;
  bool refuse;        // the broker refuses the connect
  bool closedPort;    // nothing listens: the refusal comes when the socket turns writable
  std::string error;  // a part of the dial's error text
};

class NetBrokerFailureTest : public NetBrokerTest, public ::testing::WithParamInterface<FailureCase> {};

// Every way the broker's path fails is the dial's error, with the backend's address in it.
TEST_P(NetBrokerFailureTest, FailsWithTheDialsError) {
  const FailureCase& c = GetParam();
  refuseConnects = c.refuse;
  unsigned short port = acceptor.local_endpoint().port();
  if (c.closedPort) acceptor.close();
  std::string err = dial(c.host, port);
  EXPECT_NE(err.find(c.error), std::string::npos) << err;
  EXPECT_NE(err.find(":" + std::to_string(port)), std::string::npos) << err;
  EXPECT_FALSE(socket.is_open());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NetBrokerFailureTest,
    ::testing::Values(FailureCase{"UnknownName", "missing.test", false, false, "lookup"},
                      FailureCase{"ConnectRefusedByTheBroker", "backend.test", true, false, "connect"},
                      FailureCase{"NothingListens", "127.0.0.1", false, true, "refused"}),
    [](const auto& info) { return std::string(info.param.name); });

// A blocking call off the worker: its result comes back on the worker, which keeps serving
// while it runs; a deadline that passes first gives nothing, and the late result is dropped
// without harm.
class AwaitOffThreadTest : public ::testing::Test {
 protected:
  // Awaits fn (which blocks until `release` is set) under the deadline; counts the timer
  // ticks the worker ran meanwhile.
  std::optional<std::optional<int>> run(Deadline deadline, bool releaseAtOnce) {
    release = releaseAtOnce;
    std::optional<std::optional<int>> out;
    asio::co_spawn(
        ctx,
        [](AwaitOffThreadTest* self, Deadline d, std::optional<std::optional<int>>* out) -> asio::awaitable<void> {
          *out = co_await AwaitOffThread<int>(
              self->pool,
              [self] {
                std::unique_lock lock(self->mutex);
                self->released.wait(lock, [self] { return self->release; });
                return 42;
              },
              d);
        }(this, deadline, &out),
        kRethrow);
    // The worker goes on with other work while the call blocks.
    asio::steady_timer tick(ctx);
    std::function<void()> again = [&] {
      tick.expires_after(1ms);
      tick.async_wait([&](std::error_code ec) {
        if (ec || out) return;
        ++ticks;
        again();
      });
    };
    again();
    ctx.run_for(10s);
    return out;
  }

  void releaseCall() {
    std::lock_guard lock(mutex);
    release = true;
    released.notify_all();
  }

  // A call still blocked (a failed expectation) must not hold the pool's join for ever.
  void TearDown() override {
    releaseCall();
    pool.join();
  }

  asio::io_context ctx;
  asio::thread_pool pool{1};
  std::mutex mutex;
  std::condition_variable released;
  bool release = false;
  int ticks = 0;
};

TEST_F(AwaitOffThreadTest, GivesTheResultOnTheCallersWorker) {
  auto out = run(Deadline{std::chrono::steady_clock::now() + 10s}, true);
  ASSERT_TRUE(out.has_value()) << "the wait did not end";
  ASSERT_TRUE(out->has_value());
  EXPECT_EQ(**out, 42);
}

TEST_F(AwaitOffThreadTest, ADeadlineThatPassesFirstGivesNothingAndTheWorkerKeptServing) {
  auto out = run(Deadline{std::chrono::steady_clock::now() + 100ms}, false);
  ASSERT_TRUE(out.has_value()) << "the wait did not end";
  EXPECT_FALSE(out->has_value());
  EXPECT_GT(ticks, 5);
  // The late result arrives after its waiter has gone.
  releaseCall();
  pool.join();
  ctx.restart();
  ctx.run_for(100ms);
}

}  // namespace
}  // namespace veltrane
