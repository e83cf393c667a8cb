// The counters' HTTP endpoint: a bounded request head read under a time-out, the two routes,
// and one response per connection.
#include "tunnel/metrics_endpoint.h"

#include <memory>
#include <utility>

#include "tunnel/asio_common.h"
#include "tunnel/dial.h"
#include "tunnel/metrics.h"

namespace veltrane {
namespace {

using asio::ip::tcp;

std::string_view reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 431: return "Request Header Fields Too Large";
    case 505: return "HTTP Version Not Supported";
    default: return "Error";
  }
}

HttpReply plain(int status) {
  return {status, "text/plain; charset=utf-8", std::string(reasonPhrase(status)) + "\n"};
}

// Where the head ends (just past its empty line), or npos while it has not ended.
std::size_t headEnd(std::string_view data) {
  std::size_t crlf = data.find("\r\n\r\n");
  if (crlf != std::string_view::npos) return crlf + 4;
  std::size_t lf = data.find("\n\n");
  return lf == std::string_view::npos ? lf : lf + 2;
}

enum class HeadResult { Complete, TooLarge, Closed };

// Reads until the head has ended, the limit is passed or the client stops.
asio::awaitable<HeadResult> readHead(tcp::socket& socket, std::string& data) {
  char buf[2048];
  for (;;) {
    if (headEnd(data) != std::string::npos) co_return HeadResult::Complete;
    if (data.size() > kMetricsRequestLimit) co_return HeadResult::TooLarge;
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), kNoThrow);
    if (ec) co_return HeadResult::Closed;
    data.append(buf, n);
  }
}

asio::awaitable<void> writeAll(tcp::socket& socket, std::string text) {
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(text), kNoThrow);
  (void)ec;
  (void)n;
}

// One client: its head within the time-out, the reply within the same time again.
asio::awaitable<void> serveOne(tcp::socket socket, std::shared_ptr<int> clients) {
  using namespace asio::experimental::awaitable_operators;
  std::string data;
  auto until = std::chrono::steady_clock::now() + kMetricsRequestTimeout;
  auto first = co_await (readHead(socket, data) || sleepUntil(until));
  HttpReply reply;
  if (first.index() == 1) {
    reply = plain(408);
  } else {
    HeadResult got = std::get<0>(first);
    if (got == HeadResult::Closed) co_return;
    if (got == HeadResult::TooLarge) {
      reply = plain(431);
    } else {
      std::size_t end = headEnd(data);
      reply = end > kMetricsRequestLimit ? plain(431) : ReplyTo(std::string_view(data).substr(0, end));
    }
  }
  until = std::chrono::steady_clock::now() + kMetricsRequestTimeout;
  co_await (writeAll(socket, ResponseText(reply)) || sleepUntil(until));
  std::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
  (void)clients;
}

}  // namespace

HttpReply ReplyTo(std::string_view head) {
  std::size_t eol = head.find('\n');
  std::string_view line = head.substr(0, eol);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::size_t sp1 = line.find(' ');
  std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp1 == 0 || sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
    return plain(400);
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (version.substr(0, 5) != "HTTP/" || target.empty()) return plain(400);
  if (version != "HTTP/1.0" && version != "HTTP/1.1") return plain(505);
  for (char c : method) {
    if (c < 'A' || c > 'Z') return plain(400);
  }
  // A query (Prometheus may add one) does not change what is served.
  target = target.substr(0, target.find('?'));
  bool metrics = target == "/metrics";
  bool status = target == "/status";
  if (!metrics && !status) return plain(404);
  if (method != "GET") return plain(405);
  if (metrics) return {200, "text/plain; version=0.0.4; charset=utf-8", MetricsText()};
  return {200, "application/json", StatusJson()};
}

std::string ResponseText(const HttpReply& reply) {
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + std::string(reasonPhrase(reply.status)) + "\r\n";
  out += "Content-Type: " + reply.contentType + "\r\n";
  out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  if (reply.status == 405) out += "Allow: GET\r\n";
  out += "Cache-Control: no-store\r\nConnection: close\r\n\r\n";
  out += reply.body;
  return out;
}

asio::awaitable<void> ServeMetrics(tcp::acceptor acceptor) {
  // Shared by the clients being served; its use count says how many there are. Only this
  // worker touches it.
  auto clients = std::make_shared<int>(0);
  asio::steady_timer pause(acceptor.get_executor());
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kNoThrow);
    if (!acceptor.is_open()) co_return;
    if (ec) {
      // Out of descriptors or memory: wait a little rather than spin.
      pause.expires_after(std::chrono::milliseconds(100));
      co_await pause.async_wait(kNoThrow);
      continue;
    }
    // The loop holds one count of its own; each client being served holds another.
    if (clients.use_count() - 1 >= kMetricsClients) {
      std::error_code ignored;
      socket.close(ignored);
      continue;
    }
    asio::co_spawn(acceptor.get_executor(), serveOne(std::move(socket), clients), kRethrow);
  }
}

}  // namespace veltrane
