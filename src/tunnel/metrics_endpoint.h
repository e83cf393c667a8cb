// The HTTP endpoint of the counters: GET /metrics and GET /status, one request per connection.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace veltrane {

// The most a request's head may hold, its request line and headers; a longer one is refused.
inline constexpr std::size_t kMetricsRequestLimit = 8192;
// The time a client has to send its whole request head.
inline constexpr std::chrono::seconds kMetricsRequestTimeout{5};
// Requests served at once; a client beyond them is closed at once.
inline constexpr int kMetricsClients = 16;

struct HttpReply {
  int status = 200;
  std::string contentType;
  std::string body;
};

// The reply to one complete request head (request line and headers, up to the empty line).
HttpReply ReplyTo(std::string_view head);

// The whole response: status line, headers (closing the connection) and body.
std::string ResponseText(const HttpReply& reply);

// Serves the endpoint on the acceptor's executor for the life of the process.
asio::awaitable<void> ServeMetrics(asio::ip::tcp::acceptor acceptor);

}  // namespace veltrane
