// Unit tests of TCP dials on loopback and the options of relayed sockets.
#include "tunnel/dial.h"

#include <gtest/gtest.h>

#include <optional>

#include "tunnel/listener.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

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

int intOption(int fd, int level, int name) {
  int value = -1;
  socklen_t len = sizeof value;
  EXPECT_EQ(::getsockopt(fd, level, name, &value, &len), 0);
  return value;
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
  for (int fd : {dialled.native_handle(), accepted.native_handle()}) {
    EXPECT_NE(intOption(fd, IPPROTO_TCP, TCP_NODELAY), 0);
    EXPECT_NE(intOption(fd, SOL_SOCKET, SO_KEEPALIVE), 0);
#ifdef TCP_KEEPIDLE
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), 15);
#endif
#ifdef TCP_KEEPINTVL
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), 15);
#endif
  }
}

}  // namespace
}  // namespace veltrane
