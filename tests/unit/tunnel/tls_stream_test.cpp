// Unit tests of TLS streams on loopback sockets: handshakes, record sizes, draining, half-close.
#include "tunnel/tls_stream.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <asio/experimental/awaitable_operators.hpp>

#include "tunnel/ready_wait.h"
#include "tunnel/test_pki.h"

namespace veltrane {
namespace {

// ---- TLS streams on loopback sockets -----------------------------------------------------

// Writes all of data through the stream the way the relay does (records the socket did not
// take are sent before anything else), then closes it.
asio::awaitable<void> writeThroughStream(TlsStream* stream, std::string data, std::error_code* result) {
  std::size_t off = 0;
  while (off < data.size() || stream->unsent()) {
    std::error_code ec;
    if (stream->unsent()) {
      stream->flush(ec);
    } else {
      off += stream->writeSome(data.data() + off, data.size() - off, ec);
      if (!ec && stream->unsent()) ec = asio::error::would_block;
    }
    if (ec == asio::error::would_block) ec = co_await waitFor(*stream, false);
    if (ec) {
      *result = ec;
      break;
    }
  }
  stream->close();
}

// What a blocking client on the other end saw.
struct Received {
  bool connected = false;
  std::string data;
  bool closeNotify = false;
  std::vector<std::size_t> records;  // lengths of the records that came in
};

void recordLengths(int write_p, int, int contentType, const void* buf, std::size_t len, SSL*, void* arg) {
  if (write_p == 0 && contentType == SSL3_RT_HEADER && len == 5) {
    const auto* h = static_cast<const unsigned char*>(buf);
    static_cast<Received*>(arg)->records.push_back((std::size_t{h[3]} << 8) | h[4]);
  }
}

// afterHandshake: runs between the handshake and the first read.
void readAsBlockingClient(int fd, std::size_t want, Received* got, const std::function<void()>& afterHandshake = {}) {
  SslCtxPtr ctx = clientCtx();
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  SslPtr ssl(SSL_new(ctx.get()));
  SSL_set_fd(ssl.get(), fd);
  SSL_set_msg_callback(ssl.get(), &recordLengths);
  SSL_set_msg_callback_arg(ssl.get(), got);
  if (SSL_connect(ssl.get()) != 1) return;
  got->connected = true;
  if (afterHandshake) afterHandshake();
  char buf[65536];
  while (got->data.size() < want + 1) {  // reads on to the end of the stream
    std::size_t n = 0;
    if (SSL_read_ex(ssl.get(), buf, sizeof buf, &n) != 1) {
      got->closeNotify = SSL_get_error(ssl.get(), 0) == SSL_ERROR_ZERO_RETURN;
      break;
    }
    got->data.append(buf, n);
  }
}

// Runs a server stream that writes data, against a blocking client on a loopback socket.
Received serveAndRead(SSL_CTX* ctx, const std::string& data, std::error_code* writeResult) {
  asio::io_context ioc;
  asio::ip::tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket client(ioc);
  client.connect(acceptor.local_endpoint());
  TlsStream server = TlsStream::Server(acceptor.accept(), ctx);
  Received got;
  std::thread reader([&, fd = client.native_handle()] { readAsBlockingClient(fd, data.size(), &got); });
  asio::co_spawn(ioc, writeThroughStream(&server, data, writeResult), kRethrow);
  ioc.run();
  reader.join();
  return got;
}

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return s;
}

TEST(TlsStreamTest, HandshakesInFirstWriteAndSendsSmallRecordsFirst) {
  SslCtxPtr ctx = serverCtx();
  std::string data = pattern(600 * 1024);
  std::error_code result;
  Received got = serveAndRead(ctx.get(), data, &result);
  ASSERT_TRUE(got.connected);
  EXPECT_FALSE(result) << result.message();
  EXPECT_TRUE(got.data == data);
  EXPECT_TRUE(got.closeNotify);
  // Data records are those past the handshake and ticket messages (a few hundred bytes).
  std::vector<std::size_t> sizes;
  for (std::size_t len : got.records)
    if (len > 1000) sizes.push_back(len);
  ASSERT_FALSE(sizes.empty());
  EXPECT_LE(sizes.front(), 1400u + 22u);
  EXPECT_EQ(*std::max_element(sizes.begin(), sizes.end()), 16384u + 17u);
}

// Two streams of one worker write to clients that read nothing at first: the records each
// socket did not take stay with their own stream while the other writes, and arrive whole
// and in order once the clients read.
TEST(TlsStreamTest, RecordsLeftBySocketsThatAreFullArriveWholeLater) {
  TlsSettings full;
  full.dynamicRecordSizingDisabled = true;
  SslCtxPtr ctx = serverCtx(full);
  asio::io_context ioc;
  asio::ip::tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string data[2] = {pattern(6 << 20), pattern((6 << 20) + 12345).substr(7)};
  asio::ip::tcp::socket clients[2] = {asio::ip::tcp::socket(ioc), asio::ip::tcp::socket(ioc)};
  TlsStream servers[2];
  for (int i = 0; i < 2; ++i) {
    clients[i].connect(acceptor.local_endpoint());
    servers[i] = TlsStream::Server(acceptor.accept(), ctx.get());
  }
  Received got[2];
  std::error_code results[2];
  std::atomic<int> stalled{0};
  std::thread readers[2];
  for (int i = 0; i < 2; ++i) {
    readers[i] = std::thread([&, i] {
      // Reads nothing until both writers have met a full socket.
      readAsBlockingClient(clients[i].native_handle(), data[i].size(), &got[i], [&] {
        for (int n = 0; n < 4000 && stalled.load() < 2; ++n) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      });
    });
  }
  auto writer = [&](int i) -> asio::awaitable<void> {
    bool counted = false;
    std::size_t off = 0;
    while (off < data[i].size() || servers[i].unsent()) {
      std::error_code ec;
      if (servers[i].unsent()) {
        servers[i].flush(ec);
      } else {
        off += servers[i].writeSome(data[i].data() + off, std::min<std::size_t>(64 * 1024, data[i].size() - off), ec);
        if (!ec && servers[i].unsent()) ec = asio::error::would_block;
      }
      if (ec == asio::error::would_block && off > 0 && !counted) {
        counted = true;
        ++stalled;
      }
      if (ec == asio::error::would_block) ec = co_await waitFor(servers[i], false);
      if (ec) {
        results[i] = ec;
        break;
      }
    }
    servers[i].close();
  };
  for (int i = 0; i < 2; ++i) asio::co_spawn(ioc, writer(i), kRethrow);
  ioc.run_for(std::chrono::seconds(60));
  for (auto& r : readers) r.join();
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(got[i].connected) << i;
    EXPECT_FALSE(results[i]) << i << ": " << results[i].message();
    EXPECT_TRUE(got[i].data == data[i]) << i << ": " << got[i].data.size() << " of " << data[i].size() << " bytes";
    EXPECT_TRUE(got[i].closeNotify) << i;
  }
}

TEST(TlsStreamTest, FullRecordsWhenSizingIsDisabled) {
  TlsSettings off;
  off.dynamicRecordSizingDisabled = true;
  SslCtxPtr ctx = serverCtx(off);
  std::string data = pattern(100 * 1024);
  std::error_code result;
  Received got = serveAndRead(ctx.get(), data, &result);
  ASSERT_TRUE(got.connected);
  EXPECT_TRUE(got.data == data);
  std::vector<std::size_t> sizes;
  for (std::size_t len : got.records)
    if (len > 1000) sizes.push_back(len);
  ASSERT_FALSE(sizes.empty());
  EXPECT_EQ(sizes.front(), 16384u + 17u);
}

TEST(TlsStreamTest, FailedHandshakeFailsTheFirstRead) {
  asio::io_context ioc;
  asio::ip::tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket client(ioc);
  client.connect(acceptor.local_endpoint());
  SslCtxPtr ctx = serverCtx();
  TlsStream server = TlsStream::Server(acceptor.accept(), ctx.get());
  asio::write(client, asio::buffer(std::string("GET / HTTP/1.0\r\n\r\n")));
  char buf[64];
  std::error_code ec;
  for (int i = 0; i < 100; ++i) {  // bounded: the bytes are already on their way
    server.readSome(buf, sizeof buf, ec);
    if (ec != asio::error::would_block) break;
    asio::co_spawn(ioc, waitFor(server, true), asio::detached);
    ioc.run_one();
    ioc.restart();
  }
  EXPECT_TRUE(ec);
  EXPECT_NE(ec, asio::error::would_block);
  EXPECT_NE(ec, asio::error::eof);
}

// Reads until bytes come or 200 waits have passed; returns what one readSome gave.
asio::awaitable<std::size_t> readOnce(TlsStream* stream, char* buf, std::size_t n, std::error_code* ec) {
  for (int i = 0; i < 200; ++i) {
    std::size_t got = stream->readSome(buf, n, *ec);
    if (*ec != asio::error::would_block) co_return got;
    if (co_await waitFor(*stream, true)) break;
  }
  co_return 0;
}

asio::awaitable<void> writeOnce(TlsStream* stream, const std::string* data, std::error_code* ec) {
  std::size_t off = 0;
  for (int i = 0; i < 10000 && off < data->size(); ++i) {
    off += stream->writeSome(data->data() + off, data->size() - off, *ec);
    if (*ec == asio::error::would_block && !co_await waitFor(*stream, false)) continue;
    if (*ec) co_return;
  }
}

// The relay waits instead of reading again only when the stream says the socket is empty:
// after taking a short message whole, not while records or socket bytes are left.
TEST(TlsStreamTest, DrainedOnlyWhenNothingIsLeftToRead) {
  asio::io_context ioc;
  asio::ip::tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket socket(ioc);
  socket.connect(acceptor.local_endpoint());
  SslCtxPtr sctx = serverCtx(), cctx = clientCtx();
  TlsStream server = TlsStream::Server(acceptor.accept(), sctx.get());
  TlsStream client = TlsStream::FromPreparedSsl(std::move(socket), SslPtr(SSL_new(cctx.get())));
  const std::string small = "hello", large = pattern(200 * 1024);
  char buf[64 * 1024];
  std::error_code rec, wec;
  std::size_t first = 0, second = 0;
  bool drainedAfterSmall = false, drainedAfterPart = true;
  auto serverSide = [&]() -> asio::awaitable<void> {
    first = co_await readOnce(&server, buf, sizeof buf, &rec);
    drainedAfterSmall = server.drained();
    second = co_await readOnce(&server, buf, 1000, &rec);
    drainedAfterPart = server.drained();
  };
  auto clientSide = [&]() -> asio::awaitable<void> {
    Error err = co_await client.handshake();
    if (err) co_return;
    co_await writeOnce(&client, &small, &wec);
    // The next bytes go only once the first are read, so they cannot join them.
    for (int i = 0; i < 2000 && first == 0; ++i) {
      asio::steady_timer t(ioc, std::chrono::milliseconds(1));
      co_await t.async_wait(asio::use_awaitable);
    }
    co_await writeOnce(&client, &large, &wec);
  };
  asio::co_spawn(ioc, serverSide(), asio::detached);
  asio::co_spawn(ioc, clientSide(), asio::detached);
  ioc.run_for(std::chrono::seconds(20));
  EXPECT_EQ(first, small.size());
  EXPECT_TRUE(drainedAfterSmall);
  EXPECT_EQ(second, 1000u);
  EXPECT_FALSE(drainedAfterPart);
  EXPECT_FALSE(wec);
}

// What the client has done by the time the server stream writes its data and closes.
enum class ClientBefore {
  Nothing,      // only the handshake
  SentUnread,   // application data the server never reads
  CloseNotify,  // its close_notify, which the server has read
};

struct CloseCase {
  const char* name;
  ClientBefore before;
};

void PrintTo(const CloseCase& c, std::ostream* os) { *os << c.name; }

class TlsCloseTest : public ::testing::TestWithParam<CloseCase> {};

// The server stream's close after its last write: the client gets every byte, the
// close_notify and then a FIN, not a reset (which would also throw away what it had not
// received yet), whatever the client sent before.
TEST_P(TlsCloseTest, EveryByteThenCloseNotifyThenAFin) {
  const CloseCase& c = GetParam();
  asio::io_context ioc;
  asio::ip::tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket socket(ioc);
  socket.connect(acceptor.local_endpoint());
  asio::ip::tcp::socket accepted = acceptor.accept();
  AcceptedAlone(accepted);  // as a connection's socket is
  SslCtxPtr ctx = serverCtx();
  TlsStream server = TlsStream::Server(std::move(accepted), ctx.get());
  const std::string data = pattern(600 * 1024);
  std::string got;
  bool closeNotify = false;
  ssize_t tcpEnd = 1;
  int tcpError = 0;
  std::atomic<bool> clientClosed{false};
  std::thread client([&, fd = socket.native_handle()] {
    timeval tv{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    SslCtxPtr cctx = clientCtx();
    SSL_CTX_set_verify(cctx.get(), SSL_VERIFY_NONE, nullptr);
    SslPtr ssl(SSL_new(cctx.get()));
    SSL_set_fd(ssl.get(), fd);
    if (SSL_connect(ssl.get()) != 1) return;
    std::size_t n = 0;
    if (c.before == ClientBefore::SentUnread) {
      const std::string junk(64 * 1024, 'j');
      SSL_write_ex(ssl.get(), junk.data(), junk.size(), &n);
    }
    if (c.before == ClientBefore::CloseNotify) SSL_shutdown(ssl.get());
    clientClosed = true;
    char buf[65536];
    for (std::size_t i = 0; i < 100000; ++i) {  // bounded: the data and the end
      if (SSL_read_ex(ssl.get(), buf, sizeof buf, &n) != 1) {
        closeNotify = SSL_get_error(ssl.get(), 0) == SSL_ERROR_ZERO_RETURN;
        break;
      }
      got.append(buf, n);
    }
    // What follows the close_notify on the socket: its end, or a reset.
    tcpEnd = ::recv(fd, buf, sizeof buf, 0);
    tcpError = tcpEnd < 0 ? errno : 0;
  });
  std::error_code readEnd, writeResult;
  auto serverSide = [&]() -> asio::awaitable<void> {
    // The handshake first, and with the client's close_notify its end.
    if (Error err = co_await server.handshake()) {
      ADD_FAILURE() << err.text;
      co_return;
    }
    for (int i = 0; i < 200 && c.before == ClientBefore::CloseNotify; ++i) {
      char buf[256];
      server.readSome(buf, sizeof buf, readEnd);
      if (readEnd != asio::error::would_block) break;
      if (co_await waitFor(server, true)) break;
    }
    for (int i = 0; i < 2000 && !clientClosed; ++i) {  // the client's bytes are out before the close
      asio::steady_timer t(ioc, std::chrono::milliseconds(1));
      co_await t.async_wait(asio::use_awaitable);
    }
    co_await writeThroughStream(&server, data, &writeResult);
  };
  asio::co_spawn(ioc, serverSide(), kRethrow);
  ioc.run_for(std::chrono::seconds(20));
  client.join();
  if (c.before == ClientBefore::CloseNotify) {
    EXPECT_EQ(readEnd, asio::error::eof);
  }
  EXPECT_FALSE(writeResult) << writeResult.message();
  EXPECT_TRUE(got == data) << got.size() << " of " << data.size() << " bytes";
  EXPECT_TRUE(closeNotify);
  EXPECT_EQ(tcpEnd, 0) << "after the close_notify: " << std::strerror(tcpError);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, TlsCloseTest,
    ::testing::Values(CloseCase{"Nothing", ClientBefore::Nothing}, CloseCase{"SentUnread", ClientBefore::SentUnread},
                      CloseCase{"CloseNotify", ClientBefore::CloseNotify}),
    [](const ::testing::TestParamInfo<CloseCase>& info) { return std::string(info.param.name); });

// A half-close: the server stream sends its close_notify and still reads what the client
// answers after it, up to the client's own close_notify.
TEST(TlsStreamTest, ShutdownWriteEndsOnlyOurDirection) {
  asio::io_context ioc;
  asio::ip::tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket socket(ioc);
  socket.connect(acceptor.local_endpoint());
  SslCtxPtr ctx = serverCtx();
  TlsStream server = TlsStream::Server(acceptor.accept(), ctx.get());
  std::string clientGot;
  bool clientSawCloseNotify = false;
  std::thread client([&, fd = socket.native_handle()] {
    SslCtxPtr cctx = clientCtx();
    SSL_CTX_set_verify(cctx.get(), SSL_VERIFY_NONE, nullptr);
    SslPtr ssl(SSL_new(cctx.get()));
    SSL_set_fd(ssl.get(), fd);
    if (SSL_connect(ssl.get()) != 1) return;
    char buf[256];
    for (int i = 0; i < 100; ++i) {  // bounded: a greeting and the end
      std::size_t n = 0;
      if (SSL_read_ex(ssl.get(), buf, sizeof buf, &n) != 1) {
        clientSawCloseNotify = SSL_get_error(ssl.get(), 0) == SSL_ERROR_ZERO_RETURN;
        break;
      }
      clientGot.append(buf, n);
    }
    std::size_t n = 0;
    SSL_write_ex(ssl.get(), "after the end", 13, &n);
    SSL_shutdown(ssl.get());
  });
  std::string serverGot;
  std::error_code readEnd, shutdownResult;
  auto serverSide = [&]() -> asio::awaitable<void> {
    const std::string greeting = "greeting";
    std::error_code wec;
    co_await writeOnce(&server, &greeting, &wec);
    for (int i = 0; i < 200; ++i) {
      server.shutdownWrite(shutdownResult);
      if (shutdownResult != asio::error::would_block) break;
      co_await waitFor(server, false);
    }
    char buf[256];
    for (int i = 0; i < 200; ++i) {
      std::size_t n = server.readSome(buf, sizeof buf, readEnd);
      serverGot.append(buf, n);
      if (readEnd == asio::error::would_block) {
        if (co_await waitFor(server, true)) break;
        continue;
      }
      if (readEnd) break;
    }
  };
  asio::co_spawn(ioc, serverSide(), kRethrow);
  ioc.run_for(std::chrono::seconds(20));
  client.join();
  EXPECT_FALSE(shutdownResult) << shutdownResult.message();
  EXPECT_EQ(clientGot, "greeting");
  EXPECT_TRUE(clientSawCloseNotify);
  EXPECT_EQ(serverGot, "after the end");
  EXPECT_EQ(readEnd, asio::error::eof);
}

}  // namespace
}  // namespace veltrane
