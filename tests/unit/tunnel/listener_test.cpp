// Unit tests of opening TCP listeners on loopback.
#include "tunnel/listener.h"

#include <gtest/gtest.h>

#include "tunnel/address.h"
#include "tunnel/dial.h"
#include "tunnel/socket_options.h"
#include "param_names.h"

namespace veltrane {
namespace {

struct ListenCase {
  std::string_view address;
  bool opens;
};

void PrintTo(const ListenCase& c, std::ostream* os) { *os << c.address; }

class OpenListenerTest : public ::testing::TestWithParam<ListenCase> {};

TEST_P(OpenListenerTest, OpensOrFails) {
  asio::io_context ctx;
  asio::ip::tcp::acceptor acceptor(ctx);
  Error err = openListener(acceptor, std::string(GetParam().address));
  EXPECT_EQ(!err, GetParam().opens) << err.text;
  // A failed open must also leave the acceptor closed, not half set up.
  EXPECT_EQ(acceptor.is_open(), GetParam().opens);
  if (!err) {
    // Port 0 asks the system for a free port, so the bound endpoint has to show a real one.
    EXPECT_NE(acceptor.local_endpoint().port(), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Addresses, OpenListenerTest,
                         ::testing::Values(ListenCase{"127.0.0.1:0", true}, ListenCase{":0", true},
                                           ListenCase{"localhost:0", true}, ListenCase{"[[::1]]:0", false},
                                           ListenCase{"127.0.0.1:-1", false}, ListenCase{"127.0.0.1:65536", false},
                                           ListenCase{"192.0.2.1:0", false}), PrintedName{});

TEST(OpenListenerTest, SecondListenerOnOnePortFails) {
  asio::io_context ctx;
  asio::ip::tcp::acceptor first(ctx), second(ctx);
  ASSERT_FALSE(openListener(first, "127.0.0.1:0"));
  // Takes the port the system gave to first, which stays open to the end of the test and so keeps
  // the port occupied.
  std::string address = JoinHostPort("127.0.0.1", first.local_endpoint().port());
  Error err = openListener(second, address);
  // Only a part of the text is looked for, as the message may hold more than the reason.
  EXPECT_EQ(err.text.find("address already in use") != std::string::npos, true) << err.text;
  EXPECT_FALSE(second.is_open());
}

// Where the listener carries the options, every socket accepted from it has each of them
// without a call of its own, on both address families (the connection task sets none).
TEST(OpenListenerTest, AcceptedSocketsInheritTheConnectionOptions) {
  if (!kAcceptedInherit) GTEST_SKIP() << "accepted sockets are tuned one by one here";
  for (const char* address : {"127.0.0.1:0", "[::1]:0"}) {
    SCOPED_TRACE(address);
    asio::io_context ctx;
    asio::ip::tcp::acceptor acceptor(ctx);
    if (Error err = openListener(acceptor, address)) {
      // Only the IPv6 address begins with a bracket; a failure on IPv4 is a real one and ends the
      // test.
      if (address[0] == '[') continue;  // a machine without IPv6
      FAIL() << err.text;
    }
    // A second round shows that inheriting is not limited to the first accepted socket.
    for (int i = 0; i < 2; ++i) {
      asio::ip::tcp::socket client(ctx);
      // This blocking connect returns before accept is called because the kernel completes the
      // handshake for a listening socket by itself, so one thread is enough.
      client.connect(acceptor.local_endpoint());
      asio::ip::tcp::socket accepted = acceptor.accept();
      ExpectConnectionOptions(accepted.native_handle());
    }
  }
}

}  // namespace
}  // namespace veltrane
