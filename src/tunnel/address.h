// Network address text: "[host]:port" when the host holds a colon, else "host:port".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace veltrane {

std::string JoinHostPort(std::string_view host, std::int32_t port);

}  // namespace veltrane
