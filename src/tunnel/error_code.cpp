// Our error text for network error codes.
#include "tunnel/error_code.h"

#include <asio/error.hpp>

namespace veltrane {

Error CodeError(const std::error_code& ec, std::string_view op, std::string_view address) {
  if (ec.category() == asio::error::get_system_category() || ec.category() == std::system_category() ||
      ec.category() == std::generic_category())
    return ErrnoError(ec.value(), op, address);
  return OperationError(op, address, ec.message());
}

}  // namespace veltrane
