// Unit tests of the server side of a TLS tunnel: the certificate chosen per handshake.
#include "tunnel/tls_listen.h"

#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include <string>
#include <vector>

#include "param_names.h"
#include "tunnel/test_pki.h"

namespace veltrane {
namespace {

// ---- the server side of a tunnel: choosing a certificate per handshake -------------------

std::string commonName(X509* cert) {
  // Zeroed, so a null certificate or one without a common name gives an empty string.
  char buf[256] = {};
  if (cert != nullptr) X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, buf, sizeof buf);
  return buf;
}

struct ChoiceCase {
  const char* what;
  const char* sni;          // null: none sent
  const char* sigalgs;      // null: the client's defaults
  const char* tls12Suites;  // not null: a TLS 1.2 client offering only these
  const char* chosen;       // the name of the certificate the client sees
};
std::ostream& operator<<(std::ostream& os, const ChoiceCase& c) { return os << c.what; }

class CertificateChoiceTest : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(CertificateChoiceTest, ByNameAndKeyType) {
  const ChoiceCase& c = GetParam();
  // Static, so the RSA key and certificate are generated once and shared by every case of the
  // suite.
  static const EvpPkeyPtr rsaKey = makeKey(true);
  static const X509Ptr rsaCert = makeCert("rsa.test", rsaKey.get(), pki().ca.get(), pki().caKey.get());
  Tunnel t;
  // The order counts: the EC pair comes first and is what the client gets when no name decides,
  // while the RSA pair is reached by its name or by what the client can verify.
  t.Listen.Certs = std::vector<CertKeyPair>{
      {"ec.pem", "ec.key", pemOf(pki().leaf.get()) + pemOf(pki().ca.get()), keyPemOf(pki().leafKey.get()), "", "", ""},
      {"rsa.pem", "rsa.key", pemOf(rsaCert.get()), keyPemOf(rsaKey.get()), "", "", ""}};
  auto [server, err] = buildTlsServer(t);
  ASSERT_FALSE(err) << err.text;
  SslCtxPtr client = clientCtx();
  // The test asks which certificate was sent, not whether the client trusts it, so verification
  // must not end the handshake.
  SSL_CTX_set_verify(client.get(), SSL_VERIFY_NONE, nullptr);
  if (c.tls12Suites != nullptr) {
    // The cipher list below governs TLS 1.2 and older only. TLS 1.3 suites do not name a key type,
    // so without this cap the list would not restrict the choice.
    SSL_CTX_set_max_proto_version(client.get(), TLS1_2_VERSION);
    ASSERT_EQ(SSL_CTX_set_cipher_list(client.get(), c.tls12Suites), 1);
  }
  if (c.sigalgs != nullptr) {
    ASSERT_EQ(SSL_CTX_set1_sigalgs_list(client.get(), c.sigalgs), 1);
  }
  // The callback gets the client's SSL before the handshake, because the server name travels in
  // the ClientHello.
  Session s = handshakeInMemory(ContextOf(*server), client.get(), [&](SSL* ssl) {
    if (c.sni != nullptr) SSL_set_tlsext_host_name(ssl, c.sni);
  });
  ASSERT_TRUE(s.ok);
  // The get0 call lends the certificate without adding a reference, so nothing is freed here and
  // the session must outlive the use.
  EXPECT_EQ(commonName(SSL_get0_peer_certificate(s.client.get())), c.chosen);
}

// Key type outweighs name. A client asking for rsa.test with only ECDSA+SHA256 gets a.test, and
// one asking for a.test over TLS 1.2 with only an RSA suite gets rsa.test. The name decides
// between pairs the client supports, and the first supported pair is the fallback.
INSTANTIATE_TEST_SUITE_P(
    Handshakes, CertificateChoiceTest,
    ::testing::Values(ChoiceCase{"no name: the first", nullptr, nullptr, nullptr, "a.test"},
                      ChoiceCase{"the name of the second", "rsa.test", nullptr, nullptr, "rsa.test"},
                      ChoiceCase{"the name of the first", "a.test", nullptr, nullptr, "a.test"},
                      ChoiceCase{"an unknown name: the first", "other.test", nullptr, nullptr, "a.test"},
                      ChoiceCase{"name matches but key type unsupported", "rsa.test", "ECDSA+SHA256", nullptr, "a.test"},
                      ChoiceCase{"only RSA signatures: the first supported", nullptr, "RSA-PSS+SHA256:RSA+SHA256", nullptr,
                                 "rsa.test"},
                      ChoiceCase{"TLS 1.2 with RSA suites only", "a.test", nullptr, "ECDHE-RSA-AES128-GCM-SHA256",
                                 "rsa.test"},
                      ChoiceCase{"TLS 1.2 with ECDSA suites", "rsa.test", nullptr, "ECDHE-ECDSA-AES128-GCM-SHA256",
                                 "a.test"}), PrintedName{});

TEST(BuildTlsServerTest, NoCertificateBuiltIsAnError) {
  Tunnel t;
  t.Listen.Certs = std::vector<CertKeyPair>{{"bad.pem", "bad.key", "not a certificate", "not a key", "", "", ""}};
  ::testing::internal::CaptureStderr();
  auto [server, err] = buildTlsServer(t);
  // Ends the capture, so it has to run before the checks for their own output to reach the real
  // stderr.
  std::string shown = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err);
  // With its only pair unusable the build returns an error and no server, while the details go to
  // stderr.
  EXPECT_EQ(server, nullptr);
  // The certificate that failed is named in the warning, with the reason on its own line.
  EXPECT_NE(shown.find("Failed to load server certificate: "), std::string::npos) << shown;
  EXPECT_NE(shown.find("bad.pem"), std::string::npos) << shown;
  EXPECT_NE(shown.find("failed to find any certificate"), std::string::npos) << shown;
}

TEST(BuildTlsServerTest, InvalidCustomTextEndsTheProcess) {
  Tunnel t;
  t.Listen.Addr = "127.0.0.1";
  t.Listen.Port = 1;
  t.Listen.Certs = std::vector<CertKeyPair>{
      {"ec.pem", "ec.key", pemOf(pki().leaf.get()), keyPemOf(pki().leafKey.get()), "", "", ""}};
  // The certificate pair is a good one, so the unknown version in the custom text is what stops
  // the build.
  t.Listen.Custom = "minVersion: tls1.4";
  // The statement runs in a child process, so its exit does not end the test run. Both the exit
  // code 2 and the message on stderr must match.
  EXPECT_EXIT((void)buildTlsServer(t), ::testing::ExitedWithCode(2), "listen settings is invalid");
}

}  // namespace
}  // namespace veltrane
