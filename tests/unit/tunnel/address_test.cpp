// Unit tests of address text: joining host and port, and telling numeric hosts from names.
#include "tunnel/address.h"

#include <gtest/gtest.h>

#include <climits>

#include "param_names.h"

namespace veltrane {
namespace {

struct AddressCase {
  std::string_view host;
  std::int32_t port;
  std::string_view text;
};

void PrintTo(const AddressCase& c, std::ostream* os) { *os << c.host << " " << c.port; }

class JoinHostPortTest : public ::testing::TestWithParam<AddressCase> {};

TEST_P(JoinHostPortTest, JoinsWithTheBracketRule) {
  EXPECT_EQ(JoinHostPort(GetParam().host, GetParam().port), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JoinHostPortTest,
    ::testing::Values(AddressCase{"::1", 443, "[::1]:443"}, AddressCase{"0.0.0.0", 443, "0.0.0.0:443"},
                      AddressCase{"", 443, ":443"},
                      // The host is taken exactly as configured: brackets already there stay.
                      AddressCase{"[::1]", 443, "[[::1]]:443"}, AddressCase{"localhost", 0, "localhost:0"},
                      AddressCase{" 10.0.0.5 ", 80, " 10.0.0.5 :80"}, AddressCase{"fe80::1%lo", 22, "[fe80::1%lo]:22"},
                      AddressCase{"127.0.0.1", -1, "127.0.0.1:-1"},
                      AddressCase{"h", INT32_MIN, "h:-2147483648"}, AddressCase{"h", INT32_MAX, "h:2147483647"}), PrintedName{});

TEST(NumericHostTest, TakesAddressesAndLeavesNames) {
  EXPECT_EQ(NumericHost("127.0.0.1"), asio::ip::make_address("127.0.0.1"));
  EXPECT_EQ(NumericHost("::1"), asio::ip::make_address("::1"));
  // Brackets belong to address text, not to the host: the caller takes them off first.
  EXPECT_FALSE(NumericHost("[::1]"));
  EXPECT_FALSE(NumericHost("localhost"));
  EXPECT_FALSE(NumericHost(""));
}

}  // namespace
}  // namespace veltrane
