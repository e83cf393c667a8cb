// Unit tests of TCP dials on loopback and the options of relayed sockets.
#include "tunnel/dial.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <optional>
#include <vector>

#include "tunnel/deadline.h"
#include "tunnel/listener.h"
#include "tunnel/socket_options.h"

namespace veltrane {
namespace {

asio::awaitable<void> dialInto(asio::ip::tcp::socket* socket, std::string host, std::int32_t port, Deadline deadline,
                               std::optional<Error>* result) {
  *result = co_await dialTcp(*socket, std::move(host), port, deadline);
}

// Runs one dial to its end on the io_context.
Error dial(const std::string& host, std::int32_t port, Deadline deadline, asio::io_context& ctx) {
  std::optional<Error> result;
  asio::ip::tcp::socket socket(ctx);
  asio::co_spawn(ctx, dialInto(&socket, host, port, deadline, &result), kRethrow);
  ctx.run_for(std::chrono::seconds(20));
  EXPECT_TRUE(result.has_value()) << "the dial did not end";
  if (result && !*result) {
    EXPECT_TRUE(socket.is_open());
  }
  return result.value_or(MakeError("no result"));
}

TEST(DialTcpTest, ConnectsRefusesAndTimesOut) {
  asio::io_context ctx;
  asio::ip::tcp::acceptor acceptor(ctx);
  ASSERT_FALSE(openListener(acceptor, "127.0.0.1:0"));
  std::int32_t open = acceptor.local_endpoint().port();
  EXPECT_FALSE(dial("127.0.0.1", open, {}, ctx)) << "a listening port accepts";
  ctx.restart();
  EXPECT_FALSE(dial("localhost", open, {std::chrono::steady_clock::now() + std::chrono::seconds(20)}, ctx));
  ctx.restart();
  EXPECT_FALSE(dial("", open, {}, ctx)) << "no host is this host";
  acceptor.close();

  ctx.restart();
  std::string want = "connect 127.0.0.1:" + std::to_string(open) + ": connection refused";
  EXPECT_EQ(dial("127.0.0.1", open, {}, ctx).text, want);
  // A deadline already passed fails before anything is tried.
  ctx.restart();
  EXPECT_EQ(dial("127.0.0.1", open, {std::chrono::steady_clock::now() - std::chrono::seconds(1)}, ctx).text,
            "connect 127.0.0.1:" + std::to_string(open) + ": connection timed out");
}

// A connect that stays under way (a listener whose accept queue is full drops the SYN) ends at
// the deadline, with the socket closed; the cancelled wait leaves nothing behind, so the next
// dial on the same loop connects, and the dialled socket is non-blocking from its birth.
TEST(DialTcpTest, TimesOutWhileTheConnectIsUnderWay) {
  asio::io_context ctx;
  asio::ip::tcp::acceptor full(ctx, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  full.listen(0);
  const std::int32_t port = full.local_endpoint().port();
  std::vector<asio::ip::tcp::socket> queued;
  for (int i = 0; i < 4; ++i) {  // fills the queue; connects beyond it stay under way
    queued.emplace_back(ctx);
    queued.back().open(asio::ip::tcp::v4());
    queued.back().non_blocking(true);
    const asio::ip::tcp::endpoint at = full.local_endpoint();
    (void)::connect(queued.back().native_handle(), at.data(), static_cast<socklen_t>(at.size()));  // not waited for
  }
  std::optional<Error> result;
  asio::ip::tcp::socket socket(ctx);
  const auto start = std::chrono::steady_clock::now();
  asio::co_spawn(ctx, dialInto(&socket, "127.0.0.1", port, {start + std::chrono::milliseconds(300)}, &result), kRethrow);
  ctx.run_for(std::chrono::seconds(20));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->text, "connect 127.0.0.1:" + std::to_string(port) + ": connection timed out");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
  EXPECT_FALSE(socket.is_open());

  asio::ip::tcp::acceptor open(ctx);
  ASSERT_FALSE(openListener(open, "127.0.0.1:0"));
  asio::ip::tcp::socket dialled(ctx);
  result.reset();
  ctx.restart();
  asio::co_spawn(ctx, dialInto(&dialled, "127.0.0.1", open.local_endpoint().port(),
                               {std::chrono::steady_clock::now() + std::chrono::seconds(20)}, &result),
                 kRethrow);
  ctx.run_for(std::chrono::seconds(20));
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(*result) << result->text;
  EXPECT_TRUE(dialled.native_non_blocking());
}

// No-delay, keep-alive and its 15 s idle time and interval, on the dialled socket and on
// an accepted one that SetConnectionOptions tuned.
TEST(DialTcpTest, BothSocketsCarryNoDelayAndKeepAlive) {
  asio::io_context ctx;
  asio::ip::tcp::acceptor acceptor(ctx);
  ASSERT_FALSE(openListener(acceptor, "127.0.0.1:0"));
  std::optional<Error> result;
  asio::ip::tcp::socket dialled(ctx);
  asio::co_spawn(ctx, dialInto(&dialled, "127.0.0.1", acceptor.local_endpoint().port(), {}, &result), kRethrow);
  ctx.run_for(std::chrono::seconds(20));
  ASSERT_TRUE(result.has_value() && !*result);
  asio::ip::tcp::socket accepted = acceptor.accept();
  ASSERT_FALSE(SetConnectionOptions(accepted.native_handle()));
  for (int fd : {dialled.native_handle(), accepted.native_handle()}) ExpectConnectionOptions(fd);
}

}  // namespace
}  // namespace veltrane
