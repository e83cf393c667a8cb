// Unit tests of what the configuration check learns about certificates: facts, chain trust,
// issuing order and whether a context takes a pair.
#include "tunnel/tls_inspect.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "tunnel/test_pki.h"

namespace veltrane {
namespace {

// A root CA, an intermediate it issues, leaves under each, an expired leaf, a self-signed one.
struct Chains {
  // Members are built in declaration order, so the keys stand above the certificates that use them
  // and each issuer above what it signs. Moving root below inter would hand makeCert an issuer
  // that is not built yet.
  EvpPkeyPtr rootKey = makeKey(), interKey = makeKey(), leafKey = makeKey(), directKey = makeKey(),
             oldKey = makeKey(), selfKey = makeKey();
  X509Ptr root = makeCert("Root CA", rootKey.get(), nullptr, nullptr, true, -3600, 365L * 86400);
  X509Ptr inter = makeCert("Intermediate CA", interKey.get(), root.get(), rootKey.get(), true);
  X509Ptr leaf = makeCert("leaf.test", leafKey.get(), inter.get(), interKey.get());
  X509Ptr direct = makeCert("direct.test", directKey.get(), root.get(), rootKey.get());
  // The two offsets are seconds from now: valid from two hours ago until one hour ago. The root
  // issues it directly, so its dates are the one thing wrong with it.
  X509Ptr expired = makeCert("old.test", oldKey.get(), root.get(), rootKey.get(), false, -7200, -3600);
  X509Ptr self = makeCert("self.test", selfKey.get(), nullptr, nullptr);
};

// Built on the first call and kept until the process ends, so tests share one set of keys and the
// raw pointers that cert() and keyOf() hand out stay valid.
const Chains& chains() {
  static const Chains c;
  return c;
}

// Joins the certificates in the order given, so the first must be the one that key belongs to. A
// failed parse is recorded as a test failure, but the function still returns.
KeyPair pairOf(const std::vector<X509*>& certs, EVP_PKEY* key) {
  std::string pem;
  for (X509* c : certs) pem += pemOf(c);
  auto [kp, err] = X509KeyPair(pem, keyPemOf(key), "");
  EXPECT_FALSE(err) << err.text;
  // A structured binding is not moved implicitly on return, so the move is spelled out.
  return std::move(kp);
}

std::vector<CertItem> rootFile() { return {CertItem{"root.pem", pemOf(chains().root.get())}}; }

TEST(DescribeCertificate, GivesNamesIssuerAndValidity) {
  std::int64_t now = std::time(nullptr);
  CertFacts f = DescribeCertificate(chains().leaf.get());
  EXPECT_EQ(f.subject, "CN=leaf.test");
  EXPECT_EQ(f.issuer, "CN=Intermediate CA");
  EXPECT_EQ(f.names, std::vector<std::string>{"leaf.test"});
  // The times count from when chains() was first built, which may be before or after now was
  // taken; the 120 seconds absorb that gap.
  EXPECT_NEAR(static_cast<double>(f.notBefore), static_cast<double>(now - 3600), 120);
  EXPECT_NEAR(static_cast<double>(f.notAfter), static_cast<double>(now + 86400), 120);
}

TEST(DescribeCertificate, ListsDnsNamesAndBothAddressFamilies) {
  EvpPkeyPtr key = makeKey();
  X509Ptr x = makeCert("multi.test", key.get(), nullptr, nullptr, true);  // a CA form carries no names yet
  addExt(x.get(), x.get(), NID_subject_alt_name, "DNS:a.test,IP:127.0.0.1,IP:::1,email:x@a.test");
  // The added extension changes the signed body, so the certificate is signed again. Its email
  // entry must not show up among the names.
  X509_sign(x.get(), key.get(), EVP_sha256());
  EXPECT_EQ(DescribeCertificate(x.get()).names, (std::vector<std::string>{"a.test", "127.0.0.1", "::1"}));
}

// The certificates and keys of chains() by name, so that tables can name them.
X509* cert(std::string_view name) {
  const Chains& c = chains();
  if (name == "root") return c.root.get();
  if (name == "inter") return c.inter.get();
  if (name == "leaf") return c.leaf.get();
  if (name == "direct") return c.direct.get();
  if (name == "expired") return c.expired.get();
  // Any name not listed above, a misspelt one included, gives the self-signed certificate.
  return c.self.get();
}

EVP_PKEY* keyOf(std::string_view name) {
  const Chains& c = chains();
  if (name == "leaf") return c.leafKey.get();
  if (name == "direct") return c.directKey.get();
  if (name == "expired") return c.oldKey.get();
  // "inter" and "root" have no entry here and would get the self-signed key, so neither can come
  // first in pairNamed.
  return c.selfKey.get();
}

KeyPair pairNamed(const std::vector<std::string_view>& names) {
  std::vector<X509*> certs;
  for (std::string_view n : names) certs.push_back(cert(n));
  // The key follows the first name, so the list must not be empty.
  return pairOf(certs, keyOf(names.front()));
}

struct TrustCase {
  std::string_view label;
  std::vector<std::string_view> chain;  // leaf first
  bool withRootFile;
  ChainTrust want;
  std::string_view reason;  // a part of the reason when it verifies nowhere
};

void PrintTo(const TrustCase& c, std::ostream* os) { *os << c.label; }

class VerifyServedChainTest : public ::testing::TestWithParam<TrustCase> {};

TEST_P(VerifyServedChainTest, FindsWhereTheChainVerifies) {
  const TrustCase& c = GetParam();
  ChainVerdict v = VerifyServedChain(pairNamed(c.chain), c.withRootFile ? rootFile() : std::vector<CertItem>{}, true);
  EXPECT_EQ(v.trust, c.want) << v.reason;
  // An empty expected reason is found in any text, so this checks nothing for chains that verify;
  // the branch below demands an empty reason for those.
  EXPECT_NE(v.reason.find(c.reason), std::string::npos) << v.reason;
  if (c.want != ChainTrust::None) {
    EXPECT_EQ(v.reason, "");
  }
}

// The labels become part of the test names, so they must be unique and use only letters, digits
// and underscores. The system store case compares just the prefix, leaving the rest of the message
// open.
INSTANTIATE_TEST_SUITE_P(
    Chains, VerifyServedChainTest,
    ::testing::Values(
        TrustCase{"leaf_issued_by_the_ca_file", {"direct"}, true, ChainTrust::CaFiles, ""},
        TrustCase{"leaf_with_its_intermediate", {"leaf", "inter"}, true, ChainTrust::CaFiles, ""},
        TrustCase{"leaf_without_its_intermediate", {"leaf"}, true, ChainTrust::None,
                  "CA files: unable to get local issuer certificate"},
        TrustCase{"expired_leaf", {"expired"}, true, ChainTrust::None, "CA files: certificate has expired"},
        TrustCase{"no_ca_files_and_a_private_ca", {"direct"}, false, ChainTrust::None, "system store: "},
        TrustCase{"self_signed_leaf", {"self"}, true, ChainTrust::None, "self-signed certificate"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(InIssuingOrder, EachCertificateIssuedByTheNext) {
  EXPECT_TRUE(InIssuingOrder(pairNamed({"leaf", "inter", "root"})));
  EXPECT_TRUE(InIssuingOrder(pairNamed({"direct"})));
  // The leaf names the intermediate as its issuer, not the root, so the order already breaks at
  // the first link.
  EXPECT_FALSE(InIssuingOrder(pairNamed({"leaf", "root", "inter"})));
}

TEST(TakesPair, RefusesAKeyBelowTheSecurityLevel) {
  auto [ctx, err] = ContextWith(TlsSettings{}, true);
  ASSERT_FALSE(err) << err.text;
  // An Error that tests false means the pair was taken. This shows that the context accepts a good
  // pair before the weak one is tried.
  EXPECT_FALSE(TakesPair(ctx.get(), pairNamed({"leaf", "inter"})));

  // OpenSSL rates a 1024-bit RSA key at 80 bits of security, while its level 2 asks for 112.
  EvpPkeyPtr weak(EVP_RSA_gen(1024));
  X509Ptr weakCert = makeCert("weak.test", weak.get(), nullptr, nullptr);
  Error refused = TakesPair(ctx.get(), pairOf({weakCert.get()}, weak.get()));
  EXPECT_TRUE(refused);
  EXPECT_NE(refused.text.find("too small"), std::string::npos) << refused.text;
}

TEST(UtcText, WritesTheTimeInUtc) {
  EXPECT_EQ(UtcText(0), "1970-01-01 00:00:00 UTC");
  // 57 years with 14 leap days are 20819 days, times 86400 seconds.
  EXPECT_EQ(UtcText(1798761600), "2027-01-01 00:00:00 UTC");
}

}  // namespace
}  // namespace veltrane
