// Unit tests of the custom TLS settings parser and the cipher-suite name table.
#include "tunnel/custom_settings.h"

#include <gtest/gtest.h>

#include <ostream>

namespace veltrane {

// Readable failure output for settings values.
void PrintTo(const TlsSettings& s, std::ostream* os) {
  // One generic body serves number fields and list fields alike, since v may be an optional of
  // either kind.
  auto opt = [os](const char* name, const auto& v) {
    *os << name << '=';
    // An unset field and a set but empty list must look different in a failure message: the first
    // prints "unset", the second "[]".
    if (!v) {
      *os << "unset ";
      return;
    }
    // The branch has to be chosen at compile time: a number cannot be looped over, and a vector
    // has no stream operator, so with a plain if neither kind of field would compile.
    if constexpr (std::is_integral_v<std::decay_t<decltype(*v)>>) {
      *os << std::hex << "0x" << *v << std::dec << ' ';
    } else {
      *os << '[';
      // The angle brackets keep an empty element visible: {"h2", "", "xmpp-client"} prints as
      // [<h2><><xmpp-client>]. Numbers in lists come out in decimal, so suite 0xC02F reads
      // <49199>.
      for (const auto& e : *v) *os << '<' << e << '>';
      *os << "] ";
    }
  };
  opt("min", s.minVersion);
  opt("max", s.maxVersion);
  opt("protos", s.nextProtos);
  opt("suites", s.cipherSuites);
  opt("curves", s.curves);
  *os << "noTickets=" << s.sessionTicketsDisabled << " noDrs=" << s.dynamicRecordSizingDisabled;
}

namespace {

// What a caller had set before the custom text is applied; every case starts from it so
// that "left as it was" is visible.
TlsSettings before() {
  // minVersion and the two flags keep their defaults. TicketsBackOn relies on this: it ends with
  // the flag false and expects no difference from here.
  TlsSettings s;
  s.maxVersion = 0x0302;
  s.nextProtos = std::vector<std::string>{"old"};
  s.cipherSuites = std::vector<std::uint16_t>{0x002F};
  s.curves = std::vector<std::uint16_t>{24};
  return s;
}

struct CustomCase {
  std::string_view name;
  std::string_view text;
  std::string_view error;            // "" = success
  // A plain function pointer is enough because the lambdas in the table capture nothing. It also
  // runs for texts that fail, since items ahead of the bad one stay applied.
  void (*expect)(TlsSettings& s);    // the changes to before() the text must make
};

// GoogleTest finds this by the argument's namespace; without it a failing case would be shown as
// raw bytes.
void PrintTo(const CustomCase& c, std::ostream* os) { *os << c.name; }

// Serves both texts that are accepted without effect and texts that are rejected before anything
// is stored.
void unchanged(TlsSettings&) {}

class ApplyCustomTest : public ::testing::TestWithParam<CustomCase> {};

TEST_P(ApplyCustomTest, ParsesOrRejects) {
  const CustomCase& c = GetParam();
  TlsSettings got = before();
  Error err = applyCustom(c.text, got);
  // The flag and the text are checked separately, so an error with no text, or a text without the
  // flag, fails the case.
  EXPECT_EQ(err.set, !c.error.empty());
  EXPECT_EQ(err.text, c.error);
  // The expected value is built from a second before(), not from got, so a field the parser
  // changed by mistake shows up as a difference, on failure as well as on success.
  TlsSettings want = before();
  c.expect(want);
  EXPECT_EQ(got, want);
}

using V = std::vector<std::uint16_t>;
using P = std::vector<std::string>;

// Error texts use a fixed spelling of the key, not the one in the input: "sessionTicketsDisabled:
// TRUE" is reported as "SessionTicketsDisabled: TRUE". Bad suite names are shown lower-cased,
// while versions and curves keep their case. An empty list item is an error for suites but is kept
// for protocols. The case names become part of the test names, so each must be unique and free of
// blanks and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Texts, ApplyCustomTest,
    ::testing::Values(
        CustomCase{"Empty", "", "", unchanged},
        CustomCase{"OnlySeparatorsAndBlanks", " ; ;\t;  ", "", unchanged},
        CustomCase{"NoColonSkipped", "minversion tls1.2", "", unchanged},
        CustomCase{"KeyAndValueCaseFolded", "MinVersion: TLS1.2", "", [](TlsSettings& s) { s.minVersion = 0x0303; }},
        CustomCase{"BlanksAroundColon", "maxVersion :tls1.3", "", [](TlsSettings& s) { s.maxVersion = 0x0304; }},
        CustomCase{"UnicodeBlankAroundValue", "minVersion:\u00a0tls1.2\u3000", "",
                   [](TlsSettings& s) { s.minVersion = 0x0303; }},
        CustomCase{"EveryVersionName", "minVersion: ssl3.0; maxVersion: tls1.0; minVersion: tls1.1", "",
                   [](TlsSettings& s) {
                     // The text gives minVersion twice, so ssl3.0 only has to be accepted; the
                     // value left standing is that of tls1.1.
                     s.minVersion = 0x0302;
                     s.maxVersion = 0x0301;
                   }},
        CustomCase{"UnknownMinVersion", "minVersion: tls1.4", R"(Invalid custom setting: "minVersion: tls1.4")",
                   unchanged},
        CustomCase{"InnerBlankIsPartOfValue", "minVersion: TLS 1.2", R"(Invalid custom setting: "minVersion: TLS 1.2")",
                   unchanged},
        CustomCase{"UnknownMaxVersionAsWritten", "maxVersion:  SSL2.0 ", R"(Invalid custom setting: "maxVersion: SSL2.0")",
                   unchanged},
        CustomCase{"TicketsValueIsCaseSensitive", "sessionTicketsDisabled: TRUE",
                   R"(Invalid custom setting: "SessionTicketsDisabled: TRUE")", unchanged},
        CustomCase{"TicketsDisabled", "sessionTicketsDisabled: true", "",
                   [](TlsSettings& s) { s.sessionTicketsDisabled = true; }},
        CustomCase{"TicketsBackOn", "sessionTicketsDisabled: true; SESSIONTICKETSDISABLED: false", "", unchanged},
        CustomCase{"RecordSizingDisabled", "dynamicRecordSizingDisabled: true", "",
                   [](TlsSettings& s) { s.dynamicRecordSizingDisabled = true; }},
        CustomCase{"RecordSizingBadValue", "DynamicRecordSizingDisabled: yes",
                   R"(Invalid custom setting: "DynamicRecordSizingDisabled: yes")", unchanged},
        CustomCase{"SuiteLookedUpLowerCased", "cipherSuites: ECDHE_RSA-AES_128_GCM_SHA256", "",
                   [](TlsSettings& s) { s.cipherSuites = V{0xC02F}; }},
        CustomCase{"SuitesInOrderRepeatsKept",
                   "cipherSuites: ecdhe_rsa-chacha20_poly1305_sha256 , rsa-rc4_128_sha,ecdhe_rsa-chacha20_poly1305_sha256",
                   "", [](TlsSettings& s) { s.cipherSuites = V{0xCCA8, 0x0005, 0xCCA8}; }},
        CustomCase{"SuiteTrailingCommaLeavesListAlone", "cipherSuites: ecdhe_rsa-aes_128_gcm_sha256,",
                   R"(Invalid custom setting: "cipherSuites: ")", unchanged},
        CustomCase{"UnknownSuiteShownLowerCased", "cipherSuites: rsa-aes_128_cbc_sha, TLS_AES_128_GCM_SHA256 ",
                   R"(Invalid custom setting: "cipherSuites: tls_aes_128_gcm_sha256")", unchanged},
        CustomCase{"UnknownCurveShownAsWritten", "curvePreferences: X25519, P-256",
                   R"(Invalid custom setting: "CurvePreferences: P-256")", unchanged},
        CustomCase{"Curves", "curvePreferences: x25519, p256", "", [](TlsSettings& s) { s.curves = V{29, 23}; }},
        CustomCase{"EveryCurveCaseFolded", "CurvePreferences: P521,p384, X25519 ,p256,p521", "",
                   [](TlsSettings& s) { s.curves = V{25, 24, 29, 23, 25}; }},
        CustomCase{"EmptyProtocolKept", "nextProtos: h2,,xmpp-client", "",
                   [](TlsSettings& s) { s.nextProtos = P{"h2", "", "xmpp-client"}; }},
        CustomCase{"ValueKeepsLaterColons", "nextProtos: a:b", "", [](TlsSettings& s) { s.nextProtos = P{"a:b"}; }},
        CustomCase{"ProtocolCaseAndTrim", "NEXTPROTOS:  H2 , http/1.1 ", "",
                   [](TlsSettings& s) { s.nextProtos = P{"H2", "http/1.1"}; }},
        CustomCase{"UnknownKey", "foo: bar", R"(Unknown custom setting: "foo")", unchanged},
        CustomCase{"UnknownKeyShownLowerCased", "  Cipher Suites : x", R"(Unknown custom setting: "cipher suites")",
                   unchanged},
        CustomCase{"EmptyKey", ": bar", R"(Unknown custom setting: "")", unchanged},
        CustomCase{"ItemsBeforeFailureStay", "minVersion: tls1.2; bogus: 1; maxVersion: tls1.2",
                   R"(Unknown custom setting: "bogus")", [](TlsSettings& s) { s.minVersion = 0x0303; }},
        CustomCase{"LaterKeyWins", "curvePreferences: p384; maxVersion: tls1.2; curvePreferences: x25519; maxVersion: tls1.3",
                   "",
                   [](TlsSettings& s) {
                     // A repeated list key replaces the list instead of adding to it: p384 and
                     // then x25519 leaves {29}, not {24, 29}.
                     s.curves = V{29};
                     s.maxVersion = 0x0304;
                   }},
        CustomCase{"FailedListItemKeepsEarlierItemsList",
                   "cipherSuites: rsa-aes_256_cbc_sha; cipherSuites: rsa-aes_256_cbc_sha, nope",
                   R"(Invalid custom setting: "cipherSuites: nope")",
                   [](TlsSettings& s) { s.cipherSuites = V{0x0035}; }},
        CustomCase{"FullText",
                   "minVersion: tls1.2; cipherSuites: ecdhe_rsa-aes_128_gcm_sha256, ecdhe_rsa-aes_256_gcm_sha384; "
                   "nextProtos: h2, xmpp-client",
                   "",
                   [](TlsSettings& s) {
                     // maxVersion stays at the 0x0302 of before(), below this new minimum, and the
                     // case still expects success: applying a text does not compare the two
                     // bounds.
                     s.minVersion = 0x0303;
                     // The suites keep the order of the text, and 0x002F from before() is gone.
                     s.cipherSuites = V{0xC02F, 0xC030};
                     s.nextProtos = P{"h2", "xmpp-client"};
                   }}),
    [](const ::testing::TestParamInfo<CustomCase>& info) { return std::string(info.param.name); });

// Every name of the suite table is accepted and maps to its own number.
TEST(CipherSuiteNamesTest, EveryNameResolvesToItsNumber) {
  for (const CipherSuiteName& entry : cipherSuiteNames) {
    // Fresh settings on each pass, so a list left by the previous name cannot pass for this one's
    // result.
    TlsSettings s;
    ASSERT_FALSE(applyCustom(std::string("cipherSuites: ") + std::string(entry.name), s)) << entry.name;
    // An unset list compares unequal too. Two rows with the same name but different numbers could
    // not both pass, as a lookup gives one answer.
    EXPECT_EQ(s.cipherSuites, V{entry.id}) << entry.name;
  }
}

}  // namespace
}  // namespace veltrane
