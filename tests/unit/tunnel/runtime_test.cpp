/*
 * Builds runtimes from tunnels held in memory and checks the result: a TLS context on each side
 * that asks for one, none on a plain tunnel, and no private key text left in the kept record. One
 * self-signed certificate and its key, made on first use, serve both sides of the TLS tunnels. A
 * failure case spoils one setting of a good tunnel before the build. For a reload, that gives a
 * null runtime and an error text; for a start, an invalid connect setting ends the process with
 * code 2.
 */
#include "tunnel/runtime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tunnel/test_pki.h"

namespace veltrane {
namespace {

// The order of the members matters: cert is initialised from key, so key must be declared first.
struct Keys {
  EvpPkeyPtr key = makeKey();
  X509Ptr cert = makeCert("runtime.test", key.get(), nullptr, nullptr);
};

const Keys& keys() {
  static const Keys k;
  return k;
}

// keyPemOf writes the key unencrypted, so loading it needs no pass phrase. The pass phrase is
// there because wiped() also holds for an empty string and would prove nothing on one.
CertKeyPair goodPair() {
  return {"c.pem", "k.pem", pemOf(keys().cert.get()), keyPemOf(keys().key.get()), "a pass phrase", "", ""};
}

// A TLS listener in front of a TLS backend, both sides with a certificate.
Tunnel tlsBothWays() {
  Tunnel t;
  t.Listen.Addr = "127.0.0.1";
  t.Listen.Port = 1;
  t.Listen.Certs = std::vector<CertKeyPair>{goodPair()};
  t.Connect.Addr = "127.0.0.1";
  t.Connect.Port = 2;
  t.Connect.ConnectTLS = true;
  t.Connect.ServerVerify = "skip";
  t.Connect.Certs = std::vector<CertKeyPair>{goodPair()};
  return t;
}

bool wiped(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == '\0'; });
}

TEST(BuildRuntimeTest, BothSidesBuiltAndNoKeyTextKept) {
  auto [runtime, err] = BuildRuntime(tlsBothWays(), nullptr, BuildFor::Reload);
  ASSERT_FALSE(err) << err.text;
  EXPECT_NE(runtime->server, nullptr);
  EXPECT_NE(runtime->client, nullptr);
  for (const auto* pairs : {&runtime->record->Listen.Certs, &runtime->record->Connect.Certs}) {
    // Must stop here on an empty optional: the double dereference below goes through the pointer
    // and then the optional.
    ASSERT_TRUE(pairs->has_value());
    const CertKeyPair& p = (**pairs)[0];
    EXPECT_TRUE(wiped(p.KeyPem)) << "a private key text stayed with the record";
    EXPECT_TRUE(wiped(p.Passphrase));
    EXPECT_FALSE(p.CertPem.empty());  // certificates are no secret
  }
}

TEST(BuildRuntimeTest, PlainTunnelHasNoTlsSide) {
  Tunnel t;
  t.Listen.Port = 1;
  t.Connect.Port = 2;
  auto [runtime, err] = BuildRuntime(t, nullptr, BuildFor::Start);
  ASSERT_FALSE(err) << err.text;
  EXPECT_EQ(runtime->server, nullptr);
  EXPECT_EQ(runtime->client, nullptr);
  EXPECT_FALSE(runtime->clientError);
}

struct FailCase {
  // Becomes part of the test's name, so it may hold only letters, digits and underscores and must
  // be unique.
  std::string_view name;
  void (*spoil)(Tunnel&);
  std::string_view error;  // what a reload's error says
};

class ReloadBuildFailsTest : public ::testing::TestWithParam<FailCase> {};

TEST_P(ReloadBuildFailsTest, ErrorInsteadOfExit) {
  Tunnel t = tlsBothWays();
  GetParam().spoil(t);
  auto [runtime, err] = BuildRuntime(t, nullptr, BuildFor::Reload);
  EXPECT_EQ(runtime, nullptr);
  // Compares the start only, as details may follow. An error text shorter than the expected one
  // compares unequal.
  EXPECT_EQ(err.text.substr(0, GetParam().error.size()), GetParam().error) << err.text;
}

INSTANTIATE_TEST_SUITE_P(
    Spoiled, ReloadBuildFailsTest,
    ::testing::Values(
        FailCase{"listen_custom", [](Tunnel& t) { t.Listen.Custom = "minVersion: tls1.4"; },
                 "listen settings is invalid: Invalid custom setting"},
        FailCase{"connect_custom", [](Tunnel& t) { t.Connect.Custom = "foo: bar"; },
                 "connect settings is invalid: Unknown custom setting"},
        FailCase{"no_server_certificate", [](Tunnel& t) { (*t.Listen.Certs)[0].KeyPem = "not a key"; },
                 "no server certificate could be loaded"}),
    [](const ::testing::TestParamInfo<FailCase>& info) { return std::string(info.param.name); });

TEST(BuildRuntimeTest, StartEndsOnAnInvalidConnectText) {
  // EXPECT_EXIT runs the build in a child process, so the exit does not end the test program. A
  // build that returns fails the test.
  Tunnel t = tlsBothWays();
  t.Connect.Custom = "foo: bar";
  EXPECT_EXIT((void)BuildRuntime(t, nullptr, BuildFor::Start), ::testing::ExitedWithCode(2), "connect settings is invalid");
}

}  // namespace
}  // namespace veltrane
