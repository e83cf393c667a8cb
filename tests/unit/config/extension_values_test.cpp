// Unit tests of the range checks of the extension keys' values.
#include "config/extension_values.h"

#include <gtest/gtest.h>
#include <sys/un.h>

#include <string>
#include <vector>

#include "base/globals.h"

namespace veltrane {
namespace {

Tunnel tunnelOn(std::int32_t port) {
  Tunnel t;
  t.Listen.Port = port;
  t.Connect.Addr = "127.0.0.1";
  t.Connect.Port = 80;
  return t;
}

struct ValueCase {
  const char* name;
  std::int32_t idleTimeout;
  bool fault;
};

void PrintTo(const ValueCase& c, std::ostream* os) { *os << c.name; }

class FindValueFaultTest : public ::testing::TestWithParam<ValueCase> {};

TEST_P(FindValueFaultTest, IdleTimeoutRange) {
  Config c;
  Tunnel t = tunnelOn(8080);
  t.IdleTimeout = GetParam().idleTimeout;
  c.Tunnels = std::vector<Tunnel>{t};
  auto fault = FindValueFault(c);
  // Fatal, so that past the return below the fault is known to be present and may be dereferenced.
  ASSERT_EQ(fault.has_value(), GetParam().fault);
  if (!fault) return;
  EXPECT_EQ(fault->tunnel, "<:8080 -> 127.0.0.1:80>");
  EXPECT_EQ(fault->key, "idle-timeout");
  EXPECT_EQ(fault->value, GetParam().idleTimeout);
}

// Zero and all positive values pass. The smallest value is written as -2147483647 - 1 because the
// literal 2147483648 does not fit a 32-bit int.
INSTANTIATE_TEST_SUITE_P(Values, FindValueFaultTest,
                         ::testing::Values(ValueCase{"None", 0, false}, ValueCase{"OneSecond", 1, false},
                                           ValueCase{"Largest", 2147483647, false}, ValueCase{"Negative", -1, true},
                                           ValueCase{"Smallest", -2147483647 - 1, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// With no tunnels set, 0 and the largest value pass. Then both the drain timeout and a tunnel's
// idle timeout are negative, and the configuration's own key has to be the one reported.
TEST(FindValueFaultTest, DrainTimeoutBelowZeroNamesTheConfigurationFirst) {
  Config c;
  c.DrainTimeout = 0;
  EXPECT_FALSE(FindValueFault(c));
  c.DrainTimeout = 2147483647;
  EXPECT_FALSE(FindValueFault(c));
  c.DrainTimeout = -1;
  c.Tunnels = std::vector<Tunnel>{tunnelOn(1)};
  (*c.Tunnels)[0].IdleTimeout = -5;
  auto fault = FindValueFault(c);
  ASSERT_TRUE(fault);
  EXPECT_EQ(fault->tunnel, "the configuration");
  EXPECT_EQ(fault->key, "drain-timeout");
  EXPECT_EQ(fault->value, -1);
}

// A control socket's name must fit a socket address with its terminating NUL.
TEST(FindValueFaultTest, ControlSocketNameThatFitsNoSocketAddress) {
  Config c;
  // "/run/" has 5 characters, so the name is one shorter than sun_path and leaves room for the
  // NUL. With a sun_path of 108 bytes that is 5 + 102 = 107.
  c.ControlSocket = "/run/" + std::string(sizeof(sockaddr_un{}.sun_path) - 6, 'x');  // the longest that fits
  EXPECT_FALSE(FindValueFault(c));
  // Now the name alone fills sun_path and leaves no byte for the NUL.
  c.ControlSocket += "x";
  // A second fault, which shows that the control socket is checked before the drain timeout.
  c.DrainTimeout = -1;
  auto fault = FindValueFault(c);
  ASSERT_TRUE(fault);
  EXPECT_EQ(fault->key, "control-socket");
  ASSERT_TRUE(fault->text);
  EXPECT_EQ(*fault->text, c.ControlSocket);
}

struct ListenCase {
  const char* name;
  std::int32_t handshakeTimeout;
  std::int32_t maxConnections;
  const char* key;  // nullptr: within range
  // Wider than the 32-bit settings, like the value it is compared with.
  std::int64_t value;
};

class ListenLimitsTest : public ::testing::TestWithParam<ListenCase> {};

// The idle timeout is wrong in each row, so there is a fault even when the listen side is within
// range. A row without a key therefore expects idle-timeout with -1, which proves that the search
// went past both listen keys.
TEST_P(ListenLimitsTest, Range) {
  Config c;
  Tunnel t = tunnelOn(8080);
  t.Listen.HandshakeTimeout.value = GetParam().handshakeTimeout;
  t.Listen.MaxConnections = GetParam().maxConnections;
  t.IdleTimeout = -1;  // a later key of the same tunnel: named only when the listen side is fine
  c.Tunnels = std::vector<Tunnel>{t};
  auto fault = FindValueFault(c);
  ASSERT_TRUE(fault);
  EXPECT_EQ(fault->key, GetParam().key == nullptr ? "idle-timeout" : GetParam().key);
  EXPECT_EQ(fault->value, GetParam().key == nullptr ? -1 : GetParam().value);
}

// For both keys 0 is allowed and a negative number is not. In TimeoutBeforeCap both are negative,
// -3 and -4, and the handshake timeout is reported.
INSTANTIATE_TEST_SUITE_P(
    Values, ListenLimitsTest,
    ::testing::Values(ListenCase{"Defaults", 30, 0, nullptr, 0}, ListenCase{"NoLimits", 0, 0, nullptr, 0},
                      ListenCase{"Largest", 2147483647, 2147483647, nullptr, 0},
                      ListenCase{"NegativeTimeout", -1, 0, "handshake-timeout", -1},
                      ListenCase{"NegativeCap", 5, -2147483647 - 1, "max-connections", -2147483648LL},
                      ListenCase{"TimeoutBeforeCap", -3, -4, "handshake-timeout", -3}),
    [](const auto& info) { return std::string(info.param.name); });

// A configuration whose tunnel list was never set has no fault. Of the three tunnels the second
// and third are wrong, and the search stops at the second, with -5.
TEST(FindValueFaultTest, NamesTheFirstFaultyTunnel) {
  Config c;
  EXPECT_FALSE(FindValueFault(c));
  c.Tunnels = std::vector<Tunnel>{tunnelOn(1), tunnelOn(2), tunnelOn(3)};
  (*c.Tunnels)[1].IdleTimeout = -5;
  (*c.Tunnels)[2].IdleTimeout = -6;
  auto fault = FindValueFault(c);
  ASSERT_TRUE(fault);
  EXPECT_EQ(fault->tunnel, "<:2 -> 127.0.0.1:80>");
  EXPECT_EQ(fault->value, -5);
}

struct ProxyValueCase {
  const char* name;
  const char* listen;
  const char* connect;
  const char* fault;  // the value named, nullptr when none
};

void PrintTo(const ProxyValueCase& c, std::ostream* os) { *os << c.name; }

class ProxyProtocolValueTest : public ::testing::TestWithParam<ProxyValueCase> {};

// The key has the same name on both sides of a tunnel, so only the text tells which side was
// reported.
TEST_P(ProxyProtocolValueTest, OnlyTheListedVersionsPass) {
  Config c;
  Tunnel t = tunnelOn(8080);
  t.Listen.ProxyProtocol = GetParam().listen;
  t.Connect.ProxyProtocol = GetParam().connect;
  c.Tunnels = std::vector<Tunnel>{t};
  auto fault = FindValueFault(c);
  ASSERT_EQ(fault.has_value(), GetParam().fault != nullptr);
  if (!fault) return;
  EXPECT_EQ(fault->key, "proxy-protocol");
  ASSERT_TRUE(fault->text);
  EXPECT_EQ(*fault->text, GetParam().fault);
}

// The listen side takes v1, v2 and any, the connect side only v1 and v2; empty passes on both. The
// comparison is exact, so "V2" and " v1" are faults. With "x" and "y" both wrong, the listen
// side's "x" is reported.
INSTANTIATE_TEST_SUITE_P(
    Values, ProxyProtocolValueTest,
    ::testing::Values(ProxyValueCase{"None", "", "", nullptr}, ProxyValueCase{"ListenV1", "v1", "", nullptr},
                      ProxyValueCase{"ListenV2", "v2", "v1", nullptr}, ProxyValueCase{"ListenAny", "any", "v2", nullptr},
                      ProxyValueCase{"ListenUpper", "V2", "", "V2"}, ProxyValueCase{"ListenV3", "v3", "", "v3"},
                      ProxyValueCase{"ListenBlank", " v1", "", " v1"}, ProxyValueCase{"ConnectAny", "", "any", "any"},
                      ProxyValueCase{"BothWrongListenFirst", "x", "y", "x"}),
    [](const auto& info) { return std::string(info.param.name); });

// A string value is quoted in the message and called not a known value, whereas a number stands
// bare and is called out of range.
TEST(CheckExtensionValuesDeathTest, NamesAnUnknownProxyVersion) {
  options = Options{};
  options.mono = true;
  Config c;
  c.Tunnels = std::vector<Tunnel>{tunnelOn(9)};
  c.Tunnels->front().Connect.ProxyProtocol = "v3";
  // The exit happens in a child process, which inherits the options set above. The pattern is
  // anchored at both ends, so standard error may hold nothing besides this one line.
  EXPECT_EXIT(CheckExtensionValues(c), ::testing::ExitedWithCode(2),
              "^ABORTED: Tunnel <:9 -> 127.0.0.1:80> proxy-protocol \"v3\" is not a known value\\.\n$");
  options = Options{};
}

struct LogFormatCase {
  const char* format;
  bool fault;
};

class LogFormatTest : public ::testing::TestWithParam<LogFormatCase> {};

TEST_P(LogFormatTest, OnlyTextAndJson) {
  Config c;
  c.Log.Format = GetParam().format;
  auto fault = FindValueFault(c);
  ASSERT_EQ(fault.has_value(), GetParam().fault);
  if (!fault) return;
  EXPECT_EQ(fault->tunnel, "the configuration");
  EXPECT_EQ(fault->key, "log.format");
  // Comparing the optional itself also covers the unset case: an empty optional is unequal to any
  // string.
  EXPECT_EQ(fault->text, GetParam().format);
}

// The empty string counts as unset and passes. Case matters, so "JSON" is a fault although "json"
// is not.
INSTANTIATE_TEST_SUITE_P(Formats, LogFormatTest,
                         ::testing::Values(LogFormatCase{"", false}, LogFormatCase{"text", false},
                                           LogFormatCase{"json", false}, LogFormatCase{"JSON", true},
                                           LogFormatCase{"xml", true}));

// For a key outside the tunnels the message begins with "The configuration's" in place of a tunnel
// label.
TEST(CheckExtensionValuesDeathTest, NamesTheConfigurationForItsOwnKeys) {
  options = Options{};
  options.mono = true;
  Config c;
  c.Log.Format = "xml";
  EXPECT_EXIT(CheckExtensionValues(c), ::testing::ExitedWithCode(2),
              "^ABORTED: The configuration's log.format \"xml\" is not a known value\\.\n$");
  options = Options{};
}

TEST(CheckExtensionValuesDeathTest, EndsTheStartWithStatusTwo) {
  options = Options{};
  options.mono = true;
  Config c;
  c.Tunnels = std::vector<Tunnel>{tunnelOn(9)};
  c.Tunnels->front().IdleTimeout = -3;
  EXPECT_EXIT(CheckExtensionValues(c), ::testing::ExitedWithCode(2), "^ABORTED: Tunnel <:9 -> 127.0.0.1:80> idle-timeout -3 is out of range\\.\n$");
  // From here the call runs in the test process itself, so a wrongly reported fault would end the
  // whole test run.
  c.Tunnels->front().IdleTimeout = 0;
  CheckExtensionValues(c);  // returns
  options = Options{};
}


struct MetricsPortCase {
  MetricsSettings metrics;
  bool fault;
};

class MetricsPortTest : public ::testing::TestWithParam<MetricsPortCase> {};

// Unset, the endpoint is off; set at all, it needs a port it can listen on.
TEST_P(MetricsPortTest, SetMeansAPortFromOneTo65535) {
  Config c;
  c.Metrics = GetParam().metrics;
  auto fault = FindValueFault(c);
  ASSERT_EQ(fault.has_value(), GetParam().fault);
  if (!fault) return;
  EXPECT_EQ(fault->tunnel, "the configuration");
  EXPECT_EQ(fault->key, "metrics.port");
  EXPECT_EQ(fault->value, GetParam().metrics.Port);
}

// An empty address with port 0 is the unset state and passes. An address without a port fails, as
// do -1 and 65536, the first number past the 16-bit port range.
INSTANTIATE_TEST_SUITE_P(Ports, MetricsPortTest,
                         ::testing::Values(MetricsPortCase{{"", 0}, false}, MetricsPortCase{{"", 1}, false},
                                           MetricsPortCase{{"::1", 65535}, false},
                                           MetricsPortCase{{"127.0.0.1", 0}, true}, MetricsPortCase{{"", -1}, true},
                                           MetricsPortCase{{"", 65536}, true}));

}  // namespace
}  // namespace veltrane
