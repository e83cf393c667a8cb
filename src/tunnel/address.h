// Network address text: "[host]:port" when the host holds a colon, else "host:port"; numeric hosts.
#pragma once

#include <asio/ip/address.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace veltrane {

std::string JoinHostPort(std::string_view host, std::int32_t port);

// The address a numeric host text stands for; none for a name (which needs a lookup).
std::optional<asio::ip::address> NumericHost(const std::string& host);

}  // namespace veltrane
