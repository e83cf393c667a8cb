// Unit tests of the error text for network error codes of each category.
#include "tunnel/error_code.h"

#include <gtest/gtest.h>

#include <asio/error.hpp>
#include <cerrno>

namespace veltrane {
namespace {

TEST(CodeErrorTest, SystemCodesOfEveryOriginReadAsErrnoErrors) {
  // The same errno value arrives through asio's own enum, the system category and the generic
  // category; callers must not see a difference.
  const std::error_code codes[] = {asio::error::connection_refused, std::error_code(ECONNREFUSED, std::system_category()),
                                   std::make_error_code(std::errc::connection_refused)};
  for (const auto& ec : codes) {
    Error err = CodeError(ec, "connect", "127.0.0.1:1");
    EXPECT_EQ(err.text, "connect 127.0.0.1:1: connection refused") << ec.category().name();
    EXPECT_EQ(err.errnum, ECONNREFUSED) << ec.category().name();
  }
}

TEST(CodeErrorTest, OtherCategoriesKeepTheirOwnText) {
  // Both codes come from asio's own categories, where the value is not an errno. Copying it into
  // errnum would make it read as some unrelated system error, hence the expected 0.
  for (const std::error_code& ec : {std::error_code(asio::error::eof), std::error_code(asio::error::host_not_found)}) {
    Error err = CodeError(ec, "lookup", "example.invalid:443");
    EXPECT_EQ(err.text, "lookup example.invalid:443: " + ec.message());
    EXPECT_EQ(err.errnum, 0);
  }
}

}  // namespace
}  // namespace veltrane
