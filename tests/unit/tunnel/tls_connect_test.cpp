// Unit tests of the TLS dial: the configuration reused, warnings repeated, sessions resumed.
#include "tunnel/tls_connect.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include <asio/experimental/awaitable_operators.hpp>

#include "tunnel/deadline.h"
#include "tunnel/runtime.h"
#include "tunnel/test_pki.h"

namespace veltrane {
namespace {

// ---- the TLS dial: configuration reused, warnings repeated, sessions resumed ---------------

// Serves count connections: the handshake, then reads until the client is gone.
asio::awaitable<void> serveConnections(asio::ip::tcp::acceptor* acceptor, SSL_CTX* ctx, int count) {
  for (int i = 0; i < count; ++i) {
    auto [aec, socket] = co_await acceptor->async_accept(kNoThrow);
    if (aec) co_return;
    TlsStream server = TlsStream::Server(std::move(socket), ctx);
    char buf[256];
    for (int round = 0; round < 100; ++round) {  // bounded: the client closes after a byte
      std::error_code ec;
      server.readSome(buf, sizeof buf, ec);
      if (ec == asio::error::would_block) ec = co_await waitFor(server, true);
      if (ec) break;
    }
    server.close();
  }
}

struct DialOutcome {
  bool ok = false;
  std::string error;
  bool resumed = false;
};

// Dials, takes in what the server sends after its handshake (TLS 1.3 tickets), says one byte
// and closes.
asio::awaitable<DialOutcome> dialOnce(std::shared_ptr<const TunnelRuntime> tunnel) {
  using namespace asio::experimental::awaitable_operators;
  DialOutcome out;
  auto [stream, err] = co_await dialTls(tunnel, Deadline{std::chrono::steady_clock::now() + std::chrono::seconds(20)});
  out.ok = !err;
  out.error = err.text;
  if (err) co_return out;
  out.resumed = SSL_session_reused(stream.ssl()) == 1;
  char buf[256];
  for (int round = 0; round < 3; ++round) {  // the tickets come right after the handshake
    std::error_code ec;
    stream.readSome(buf, sizeof buf, ec);
    if (ec != asio::error::would_block || SSL_SESSION_is_resumable(SSL_get_session(stream.ssl())) == 1) break;
    asio::steady_timer limit(co_await asio::this_coro::executor, std::chrono::seconds(5));
    co_await (waitFor(stream, true) || limit.async_wait(asio::use_awaitable));
  }
  std::error_code ec;
  stream.writeSome("x", 1, ec);
  stream.close();
  co_return out;
}

asio::awaitable<void> dialTwice(std::shared_ptr<const TunnelRuntime> tunnel, DialOutcome* first, DialOutcome* second) {
  *first = co_await dialOnce(tunnel);
  *second = co_await dialOnce(tunnel);
}

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(DialTlsTest, ReusedConfigurationRepeatsWarningsAndResumes) {
  std::signal(SIGPIPE, SIG_IGN);  // as the daemon has it: a closed peer is an error, not the end
  asio::io_context ioc;
  asio::ip::tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  SslCtxPtr ctx = serverCtx();
  auto tunnel = std::make_shared<Tunnel>();
  tunnel->Connect.Addr = "127.0.0.1";
  tunnel->Connect.Port = acceptor.local_endpoint().port();
  tunnel->Connect.ConnectTLS = true;
  tunnel->Connect.ServerVerify = "skip";
  tunnel->Connect.Certs = std::vector<CertKeyPair>{{"bad.pem", "bad.key", "no certificate", "no key", "", "", ""}};

  asio::co_spawn(ioc, serveConnections(&acceptor, ctx.get(), 2), kRethrow);
  DialOutcome first, second;
  ::testing::internal::CaptureStderr();
  auto [runtime, berr] = BuildRuntime(*tunnel, nullptr, BuildFor::Start);
  ASSERT_FALSE(berr) << berr.text;
  asio::co_spawn(ioc, dialTwice(runtime, &first, &second), kRethrow);
  ioc.run();
  std::string err = ::testing::internal::GetCapturedStderr();

  ASSERT_TRUE(first.ok) << first.error;
  ASSERT_TRUE(second.ok) << second.error;
  EXPECT_EQ(occurrences(err, "Failed to load client certificate and private key: "), 2u) << err;
  EXPECT_FALSE(first.resumed);
  EXPECT_TRUE(second.resumed);
}

}  // namespace
}  // namespace veltrane
