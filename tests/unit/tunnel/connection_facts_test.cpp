// Unit tests of a connection's facts: why a failed client handshake failed, from the TLS
// layer's error and the certificate check.
#include "tunnel/connection_facts.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include <set>
#include <string>

#include "config/records.h"

namespace veltrane {
namespace {

struct FailureCase {
  const char* name;
  int reason;  // the TLS layer's reason code, 0 for none
  long verify;
  int errnum;
  EndReason end;
  HandshakeFailure failure;
};

class HandshakeFailedTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(HandshakeFailedTest, NamesTheCause) {
  const FailureCase& c = GetParam();
  ConnectionFacts f;
  unsigned long code = c.reason == 0 ? 0 : ERR_PACK(ERR_LIB_SSL, 0, c.reason);
  NoteHandshakeFailed(f, code, c.verify, c.errnum);
  EXPECT_EQ(f.reason, c.end);
  EXPECT_EQ(f.handshakeFailure, c.failure);
}

constexpr int kVerifyFailed = SSL_R_CERTIFICATE_VERIFY_FAILED;

INSTANTIATE_TEST_SUITE_P(
    Causes, HandshakeFailedTest,
    ::testing::Values(
        FailureCase{"NoCertificate", SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE, X509_V_OK, 0, EndReason::HandshakeFailed,
                    HandshakeFailure::NoCertificate},
        FailureCase{"UnknownCa", kVerifyFailed, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, 0,
                    EndReason::HandshakeFailed, HandshakeFailure::UnknownCa},
        FailureCase{"SelfSigned", kVerifyFailed, X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, 0, EndReason::HandshakeFailed,
                    HandshakeFailure::UnknownCa},
        FailureCase{"Expired", kVerifyFailed, X509_V_ERR_CERT_HAS_EXPIRED, 0, EndReason::HandshakeFailed,
                    HandshakeFailure::BadCertificate},
        FailureCase{"Pinning", kVerifyFailed, X509_V_ERR_APPLICATION_VERIFICATION, 0, EndReason::HandshakeFailed,
                    HandshakeFailure::Pinning},
        FailureCase{"OldVersion", SSL_R_UNSUPPORTED_PROTOCOL, X509_V_OK, 0, EndReason::HandshakeFailed,
                    HandshakeFailure::ProtocolVersion},
        FailureCase{"NoCipher", SSL_R_NO_SHARED_CIPHER, X509_V_OK, 0, EndReason::HandshakeFailed,
                    HandshakeFailure::NoSharedCipher},
        FailureCase{"Garbage", SSL_R_WRONG_VERSION_NUMBER, X509_V_OK, 0, EndReason::HandshakeFailed,
                    HandshakeFailure::Other},
        FailureCase{"ClosedMidway", SSL_R_UNEXPECTED_EOF_WHILE_READING, X509_V_OK, 0, EndReason::ClientClosed,
                    HandshakeFailure::None},
        FailureCase{"ClosedBeforeHello", 0, X509_V_OK, 0, EndReason::ClientClosed, HandshakeFailure::None},
        FailureCase{"Reset", 0, X509_V_OK, ECONNRESET, EndReason::ClientReset, HandshakeFailure::None}),
    [](const auto& info) { return std::string(info.param.name); });

// Every reason has a word of its own: a log reader and the metrics tell them apart.
TEST(ConnectionFactsTest, EveryReasonHasItsOwnWord) {
  std::set<std::string_view> ends, failures;
  for (int i = 0; i < kEndReasons; ++i) ends.insert(EndReasonText(static_cast<EndReason>(i)));
  for (int i = 0; i < kHandshakeFailures; ++i) failures.insert(HandshakeFailureText(static_cast<HandshakeFailure>(i)));
  EXPECT_EQ(ends.size(), static_cast<std::size_t>(kEndReasons));
  EXPECT_EQ(failures.size(), static_cast<std::size_t>(kHandshakeFailures));
  EXPECT_EQ(ends.count("unknown"), 0u);
}

// The backend as a log line names it: an IPv6 address in brackets, so that its port stays
// apart; names and IPv4 addresses as they are.
TEST(ConnectionFactsTest, BackendTextKeepsThePortApart) {
  struct Case {
    const char* addr;
    std::int32_t port;
    const char* text;
  };
  for (const Case& c : {Case{"127.0.0.1", 8080, "127.0.0.1:8080"}, Case{"::1", 443, "[::1]:443"},
                        Case{"2001:db8::7", 65535, "[2001:db8::7]:65535"}, Case{"backend.example", 80, "backend.example:80"}}) {
    TCPConnect connect;
    connect.Addr = c.addr;
    connect.Port = c.port;
    EXPECT_EQ(BackendText(connect), c.text) << c.addr;
  }
}

}  // namespace
}  // namespace veltrane
