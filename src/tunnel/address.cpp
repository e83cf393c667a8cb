// Network address text.
#include "tunnel/address.h"

namespace veltrane {

std::string JoinHostPort(std::string_view host, std::int32_t port) {
  std::string h(host);
  // Brackets set the port's colon apart: "::1" and 443 give "[::1]:443", so host must come without
  // its own.
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return h + ":" + std::to_string(port);
}

std::optional<asio::ip::address> NumericHost(const std::string& host) {
  std::error_code ec;
  // Passing ec makes a name an error code here, not an exception.
  asio::ip::address a = asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  return a;
}

}  // namespace veltrane
