// Unit tests of the PROXY header on loopback sockets: exact reads, the time limit, the ends.
#include "tunnel/proxy_io.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tunnel/dial.h"

namespace veltrane {
namespace {

using namespace std::chrono_literals;

// A connected pair on loopback: what the test writes on `peer` arrives on `accepted`.
struct Loopback {
  asio::io_context ctx;
  asio::ip::tcp::socket accepted{ctx};
  asio::ip::tcp::socket peer{ctx};
  Loopback() {
    asio::ip::tcp::acceptor acceptor(ctx, {asio::ip::make_address("127.0.0.1"), 0});
    peer.connect(acceptor.local_endpoint());
    accepted = acceptor.accept();
  }
  void send(const std::string& bytes) { asio::write(peer, asio::buffer(bytes)); }

  // Runs one header read to its end.
  Result<ProxyAddress> read(ProxyVersion accept, std::chrono::milliseconds limit) {
    std::optional<Result<ProxyAddress>> out;
    asio::co_spawn(
        ctx,
        [](asio::ip::tcp::socket* s, ProxyVersion v, std::chrono::steady_clock::time_point until,
           std::optional<Result<ProxyAddress>>* out) -> asio::awaitable<void> {
          *out = co_await readProxyHeader(*s, v, until);
        }(&accepted, accept, std::chrono::steady_clock::now() + limit, &out),
        kRethrow);
    ctx.restart();
    ctx.run_for(20s);
    EXPECT_TRUE(out.has_value()) << "the read did not end";
    return out.value_or(Result<ProxyAddress>{{}, MakeError("no result")});
  }

  // What is left in the accepted socket after the header.
  std::string rest(std::size_t n) {
    std::string got(n, '\0');
    asio::read(accepted, asio::buffer(got));
    return got;
  }
};

struct ExactCase {
  const char* name;
  std::string header;
  std::string source;  // "" when it names no ends
};

// A v2 header from ::1 port 7 to ::2 port 8.
std::string v2Six() {
  ProxyAddress a;
  a.family = ProxyAddress::Family::Inet6;
  a.src[15] = 1;
  a.dst[15] = 2;
  a.srcPort = 7;
  a.dstPort = 8;
  return WriteProxyV2(a, nullptr);
}

class ProxyReadTest : public ::testing::TestWithParam<ExactCase> {};

// The client's data may follow in the same segment, a newline and a v2 signature included:
// none of it is taken.
TEST_P(ProxyReadTest, TakesExactlyTheHeader) {
  Loopback l;
  const std::string after = std::string("\r\n\r\n\0\r\nQUIT\nPROXY \n", 19) + "client data";
  l.send(GetParam().header + after);
  Result<ProxyAddress> got = l.read(ProxyVersion::Any, 5000ms);
  ASSERT_FALSE(got.err) << got.err.text;
  EXPECT_EQ(ProxySourceText(got.value), GetParam().source);
  EXPECT_EQ(l.rest(after.size()), after);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProxyReadTest,
    ::testing::Values(ExactCase{"V1", "PROXY TCP4 192.0.2.1 192.0.2.2 1000 443\r\n", "192.0.2.1:1000"},
                      ExactCase{"V1Unknown", "PROXY UNKNOWN\r\n", ""},
                      ExactCase{"V2", v2Six(), "[::1]:7"},
                      ExactCase{"V2Local", std::string("\r\n\r\n\0\r\nQUIT\n\x20\x00\x00\x00", 16), ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProxyReadLimits, AHeaderThatStopsHalfWayTimesOut) {
  Loopback l;
  l.send("PROXY TCP4 192.0.2.1");
  auto start = std::chrono::steady_clock::now();
  Result<ProxyAddress> got = l.read(ProxyVersion::V1, 200ms);
  EXPECT_TRUE(got.err);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
}

TEST(ProxyReadLimits, APeerThatLeavesMidHeaderFails) {
  Loopback l;
  l.send(std::string("\r\n\r\n\0\r\nQUIT\n\x21\x11\x00\x0c", 16) + "\x01\x02");
  l.peer.close();
  Result<ProxyAddress> got = l.read(ProxyVersion::V2, 5000ms);
  EXPECT_TRUE(got.err);
}

TEST(ProxyReadLimits, BytesThatAreNoHeaderFailAtOnce) {
  Loopback l;
  l.send("\x16\x03\x01\x00\x10 a TLS hello");
  auto start = std::chrono::steady_clock::now();
  Result<ProxyAddress> got = l.read(ProxyVersion::Any, 5000ms);
  EXPECT_TRUE(got.err);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4000ms);
}

struct DeadlineCase {
  std::int32_t handshakeTimeout;
  std::chrono::seconds allowed;
};

class ProxyHeaderDeadlineTest : public ::testing::TestWithParam<DeadlineCase> {};

// The header has the listener's handshake time-out, counted from the accept; a listener
// without one still bounds the header.
TEST_P(ProxyHeaderDeadlineTest, IsTheHandshakeTimeOutOrTheFallback) {
  TCPListen listen;
  listen.HandshakeTimeout.value = GetParam().handshakeTimeout;
  const auto acceptedAt = std::chrono::steady_clock::time_point{} + 1000h;
  EXPECT_EQ(ProxyHeaderDeadline(listen, acceptedAt) - acceptedAt, GetParam().allowed);
}

INSTANTIATE_TEST_SUITE_P(Cases, ProxyHeaderDeadlineTest,
                         ::testing::Values(DeadlineCase{30, 30s}, DeadlineCase{1, 1s}, DeadlineCase{0, kProxyHeaderFallback},
                                           DeadlineCase{2147483647, std::chrono::seconds{2147483647}}));

TEST(ProxySocketEnds, AreThePeerAndTheLocalEnd) {
  Loopback l;
  ProxyAddress a = SocketEnds(l.accepted);
  EXPECT_EQ(a.family, ProxyAddress::Family::Inet4);
  EXPECT_EQ(a.srcPort, l.peer.local_endpoint().port());
  EXPECT_EQ(a.dstPort, l.accepted.local_endpoint().port());
  EXPECT_EQ(WriteProxyV1(a), "PROXY TCP4 127.0.0.1 127.0.0.1 " + std::to_string(a.srcPort) + " " +
                                 std::to_string(a.dstPort) + "\r\n");
}

}  // namespace
}  // namespace veltrane
