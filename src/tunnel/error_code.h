// Our error text for a failed network operation given as an error code, whatever its category.
#pragma once

#include <string_view>
#include <system_error>

#include "base/error.h"

namespace veltrane {

// "op address: reason". Errors of the system (Asio's and the standard library's system
// category, the generic one) are worded as ErrnoError and keep their errno; any other
// category (Asio's misc and lookup errors, TLS) gives its own text.
Error CodeError(const std::error_code& ec, std::string_view op, std::string_view address);

}  // namespace veltrane
