// Unit tests of TCP dials on loopback and the options of relayed sockets.
#include "tunnel/dial.h"

#include <gtest/gtest.h>

#include <optional>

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
