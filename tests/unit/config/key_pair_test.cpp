// Unit tests of certificate-and-key pairs from PEM texts, encrypted keys included.
#include "config/key_pair.h"

#include <gtest/gtest.h>
#include <openssl/err.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace veltrane {
namespace {

constexpr std::string_view kPass = "pa55 phrase";

// Keys and certificates made once per run by the openssl command in a private directory.
class KeyPairTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/veltrane-keypair-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    const std::string pass = "pass:" + std::string(kPass);
    std::vector<std::string> cmds = {
        "req -x509 -newkey rsa:2048 -nodes -keyout rsa.key -out rsa.pem -days 2 -subj /CN=rsa",
        "req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ec.key -out ec.pem -days 2 "
        "-subj /CN=ec",
        "ec -in ec.key -out ec.sec1.key",
        "rsa -in rsa.key -traditional -out rsa.pkcs1.key",
        "ecparam -name prime256v1 -out ec.params",
        "pkcs8 -topk8 -in rsa.key -v2 aes-256-cbc -passout '" + pass + "' -out rsa.p8.key",
        "pkcs8 -topk8 -in ec.key -v2 aes-128-cbc -passout '" + pass + "' -out ec.p8.key",
        "ec -in ec.key -aes256 -passout '" + pass + "' -out ec.legacy.key",
        // A CA and a leaf it signs, for a chain of two.
        "req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=ca",
        "req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout leaf.key -out leaf.csr -subj /CN=leaf",
        "x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -out leaf.pem",
    };
    for (const char* c : {"des", "des3", "aes128", "aes192", "aes256"}) {
      // Single DES sits in the legacy provider of the command line tool.
      std::string extra = std::string(c) == "des" ? " -provider legacy -provider default" : "";
      cmds.push_back("rsa -in rsa.key -traditional -" + std::string(c) + extra + " -passout '" + pass +
                     "' -out rsa." + c + ".key");
    }
    for (const auto& c : cmds) {
      std::string line = "cd " + dir_ + " && openssl " + c + " >/dev/null 2>&1";
      ASSERT_EQ(std::system(line.c_str()), 0) << c;
    }
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }

  static std::string Read(const std::string& name) {
    std::ifstream in(dir_ + "/" + name, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  static inline std::string dir_;
};

// Loads a pair and reports the error text ("" on success); a pair must hold a key and a chain.
std::string LoadText(const std::string& cert, const std::string& key, std::string_view pass) {
  auto [pair, err] = X509KeyPair(cert, key, pass);
  if (err) return err.text;
  if (!pair.key || pair.chain.empty()) return "incomplete pair";
  EXPECT_EQ(ERR_peek_error(), 0u) << "the error queue was left filled";
  return "";
}

TEST_F(KeyPairTest, LoadsPlainKeysInEveryForm) {
  EXPECT_EQ(LoadText(Read("rsa.pem"), Read("rsa.key"), ""), "");         // PKCS #8
  EXPECT_EQ(LoadText(Read("rsa.pem"), Read("rsa.pkcs1.key"), ""), "");   // PKCS #1
  EXPECT_EQ(LoadText(Read("ec.pem"), Read("ec.key"), ""), "");           // PKCS #8
  EXPECT_EQ(LoadText(Read("ec.pem"), Read("ec.sec1.key"), "any"), "");   // SEC 1; pass phrase unused
  // Text around the blocks does not matter; only the key text's first block is the key.
  EXPECT_EQ(LoadText("intro\n" + Read("rsa.pem") + "trailer", "comment\n" + Read("rsa.key") + Read("ec.key"), ""),
            "");
}

struct LegacyCase {
  std::string_view file;
  std::string_view dekInfo;
};

void PrintTo(const LegacyCase& c, std::ostream* os) { *os << c.file; }

class LegacyKeyTest : public KeyPairTest, public ::testing::WithParamInterface<LegacyCase> {};

// A wrong pass phrase is always reported as such, also in the one try out of about 256 in
// which the legacy form's CBC padding happens to come out valid.
void ExpectLegacyRefused(const std::string& text) { EXPECT_EQ(text, kWrongPassphrase); }

TEST_P(LegacyKeyTest, DecryptsWithTheRightPassPhraseOnly) {
  std::string key = Read(std::string(GetParam().file));
  EXPECT_NE(key.find("DEK-Info: " + std::string(GetParam().dekInfo) + ","), std::string::npos)
      << "the fixture is not in the legacy encrypted form";
  EXPECT_EQ(LoadText(Read("rsa.pem"), key, kPass), "");
  ExpectLegacyRefused(LoadText(Read("rsa.pem"), key, "wrong"));
  ExpectLegacyRefused(LoadText(Read("rsa.pem"), key, ""));
}

TEST_P(LegacyKeyTest, EveryWrongPassPhraseIsReportedAsWrong) {
  std::string cert = Read("rsa.pem");
  std::string key = Read(std::string(GetParam().file));
  for (int i = 0; i < 600; ++i) {  // with 600 tries a valid padding comes up in nine runs of ten
    std::string text = LoadText(cert, key, "wrong " + std::to_string(i));
    ASSERT_EQ(text, kWrongPassphrase) << "pass phrase " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Ciphers, LegacyKeyTest,
                         ::testing::Values(LegacyCase{"rsa.des.key", "DES-CBC"},
                                           LegacyCase{"rsa.des3.key", "DES-EDE3-CBC"},
                                           LegacyCase{"rsa.aes128.key", "AES-128-CBC"},
                                           LegacyCase{"rsa.aes192.key", "AES-192-CBC"},
                                           LegacyCase{"rsa.aes256.key", "AES-256-CBC"}),
                         [](const auto& info) {
                           std::string name(info.param.dekInfo);
                           for (char& c : name) c = c == '-' ? '_' : c;
                           return name;
                         });

TEST_F(KeyPairTest, DecryptsLegacyEcAndEncryptedPkcs8) {
  EXPECT_EQ(LoadText(Read("ec.pem"), Read("ec.legacy.key"), kPass), "");
  ExpectLegacyRefused(LoadText(Read("ec.pem"), Read("ec.legacy.key"), "nope"));
  for (auto [cert, key] : {std::pair{"rsa.pem", "rsa.p8.key"}, std::pair{"ec.pem", "ec.p8.key"}}) {
    EXPECT_NE(Read(key).find("ENCRYPTED PRIVATE KEY"), std::string::npos);
    EXPECT_EQ(LoadText(Read(cert), Read(key), kPass), "") << key;
    EXPECT_EQ(LoadText(Read(cert), Read(key), "wrong"), kWrongPassphrase) << key;
    EXPECT_EQ(LoadText(Read(cert), Read(key), ""), kWrongPassphrase) << key;
  }
}

// The key is unlocked before the certificates are read: an encrypted key beside a text
// without certificates gives the wrong-pass-phrase error (so the loader asks again), and
// only the right pass phrase gets as far as the missing certificate.
TEST_F(KeyPairTest, UnlocksTheKeyBeforeReadingCertificates) {
  const std::string noCert = "no certificate here\n" + Read("ec.params");
  for (const char* key : {"rsa.aes256.key", "rsa.des3.key", "ec.legacy.key", "rsa.p8.key", "ec.p8.key"}) {
    EXPECT_EQ(LoadText(noCert, Read(key), "wrong"), kWrongPassphrase) << key;
    EXPECT_EQ(LoadText("", Read(key), ""), kWrongPassphrase) << key;
    EXPECT_EQ(LoadText(noCert, Read(key), kPass), "x509: failed to find any certificate in certificate input") << key;
  }
  // A key that needs no pass phrase is judged after the certificates, as before.
  EXPECT_EQ(LoadText("", Read("rsa.key"), ""), "x509: failed to find any certificate in certificate input");
  EXPECT_EQ(LoadText("", "", ""), "x509: failed to find any certificate in certificate input");
}

// Failures other than a wrong pass phrase have texts of their own, never the wrong-pass-phrase one.
TEST_F(KeyPairTest, RejectsUnusableInput) {
  std::string legacy = Read("rsa.aes128.key");
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string s = legacy;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  struct Case {
    std::string name, cert, key;
  } cases[] = {
      {"key of another certificate", Read("ec.pem"), Read("rsa.key")},
      {"EC parameters in front of the key", Read("ec.pem"), Read("ec.params") + Read("ec.key")},
      {"no key", Read("rsa.pem"), "no pem here"},
      {"certificate instead of key", Read("rsa.pem"), Read("rsa.pem")},
      {"no certificate", Read("rsa.key"), Read("rsa.key")},
      {"empty certificate text", "", Read("rsa.key")},
      {"unknown cipher", Read("rsa.pem"), replaced("AES-128-CBC", "RC2-CBC")},
      {"malformed DEK-Info", Read("rsa.pem"), replaced("AES-128-CBC,", "AES-128-CBC;")},
      {"short IV", Read("rsa.pem"), replaced("AES-128-CBC,", "AES-128-CBC,00")},
  };
  for (const auto& c : cases) {
    std::string text = LoadText(c.cert, c.key, kPass);
    EXPECT_NE(text, "") << c.name;
    EXPECT_NE(text, kWrongPassphrase) << c.name;
    EXPECT_EQ(text.find(kPass), std::string::npos) << c.name;
  }
}

TEST_F(KeyPairTest, KeepsTheChainInOrder) {
  auto [pair, err] = X509KeyPair(Read("leaf.pem") + Read("rsa.key") + Read("ca.pem"), Read("leaf.key"), "");
  ASSERT_FALSE(err) << err.text;
  ASSERT_EQ(pair.chain.size(), 2u);
  auto cn = [](X509* x) {
    char buf[64] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, buf, sizeof buf);
    return std::string(buf);
  };
  EXPECT_EQ(cn(pair.chain[0].get()), "leaf");
  EXPECT_EQ(cn(pair.chain[1].get()), "ca");
  // The leaf comes first: the CA's place in front makes its key the one to match.
  EXPECT_NE(LoadText(Read("ca.pem") + Read("leaf.pem"), Read("leaf.key"), ""), "");
}

TEST_F(KeyPairTest, FindsCertificatesWithoutHeadersOnly) {
  EXPECT_TRUE(HoldsCertificate(Read("rsa.key") + Read("ca.pem")));
  EXPECT_FALSE(HoldsCertificate(Read("rsa.key")));
  EXPECT_FALSE(HoldsCertificate(""));
  std::string withHeader = Read("ca.pem");
  withHeader.insert(withHeader.find('\n') + 1, "Note: x\n\n");
  EXPECT_FALSE(HoldsCertificate(withHeader));
  EXPECT_FALSE(HoldsCertificate("-----BEGIN CERTIFICATE-----\nYWJj\n-----END CERTIFICATE-----\n"));
  EXPECT_EQ(CertificatesFromPem(Read("leaf.pem") + withHeader + Read("ca.pem")).size(), 2u);
}

}  // namespace
}  // namespace veltrane
