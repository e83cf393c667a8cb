// Unit tests of the records' JSON decoding and encoding, their default text and the tunnel name.
#include "config/records.h"
#include "param_names.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace veltrane {
namespace {

// ---- Decoding: accepted texts ----

struct AcceptCase {
  const char* name;
  const char* json;
  std::function<void(const Config&)> check;
};

void PrintTo(const AcceptCase& c, std::ostream* os) { *os << c.name; }

class DecodeAcceptsTest : public ::testing::TestWithParam<AcceptCase> {};

TEST_P(DecodeAcceptsTest, FillsTheRecord) {
  Config c;
  Error err = DecodeConfig(GetParam().json, c);
  ASSERT_FALSE(err) << err.text;
  GetParam().check(c);
}

const Tunnel& first(const Config& c) {
  static const Tunnel none;
  return c.Tunnels && !c.Tunnels->empty() ? c.Tunnels->front() : none;
}

INSTANTIATE_TEST_SUITE_P(
    Keys, DecodeAcceptsTest,
    ::testing::Values(
        AcceptCase{"ExactKeys",
                   R"({"user":"nobody","group":"nogroup","tunnels":[{"listen":{"address":"::1","port":443},
                       "connect":{"address":"127.0.0.1","port":80,"timeout":5,"tls":true,"server-name":"b"}}]})",
                   [](const Config& c) {
                     EXPECT_EQ(c.User, "nobody");
                     EXPECT_EQ(c.Group, "nogroup");
                     ASSERT_TRUE(c.Tunnels && c.Tunnels->size() == 1);
                     EXPECT_EQ(first(c).Listen.Addr, "::1");
                     EXPECT_EQ(first(c).Listen.Port, 443);
                     EXPECT_EQ(first(c).Connect.Addr, "127.0.0.1");
                     EXPECT_EQ(first(c).Connect.Port, 80);
                     EXPECT_EQ(first(c).Connect.Timeout, 5);
                     EXPECT_TRUE(first(c).Connect.ConnectTLS);
                     EXPECT_EQ(first(c).Connect.ServerName, "b");
                   }},
        AcceptCase{"OtherLetterCase",
                   R"({"USER":"u","Tunnels":[{"Listen":{"PORT":443,"Client-Auth":"any"},"CONNECT":{"TLS":true,"Server-Verify":"skip"}}]})",
                   [](const Config& c) {
                     EXPECT_EQ(c.User, "u");
                     EXPECT_EQ(first(c).Listen.Port, 443);
                     EXPECT_EQ(first(c).Listen.ClientAuth, "any");
                     EXPECT_TRUE(first(c).Connect.ConnectTLS);
                     EXPECT_EQ(first(c).Connect.ServerVerify, "skip");
                   }},
        AcceptCase{"ExactKeyWinsAfterFoldedOne", R"({"USER":"folded","user":"exact"})",
                   [](const Config& c) { EXPECT_EQ(c.User, "exact"); }},
        AcceptCase{"LaterKeyInOtherCaseReplaces", R"({"user":"a","USER":"b"})",
                   [](const Config& c) { EXPECT_EQ(c.User, "b"); }},
        AcceptCase{"EveryKeyForAFieldInDocumentOrder", R"({"user":"exact","USER":"folded","User":"folded too"})",
                   [](const Config& c) { EXPECT_EQ(c.User, "folded too"); }},
        AcceptCase{"RepeatedExactKeyReplaces", R"({"tunnels":[{"listen":{"port":1,"port":2}}],"tunnels":null})",
                   [](const Config& c) {
                     ASSERT_TRUE(c.Tunnels.has_value());
                     EXPECT_EQ(first(c).Listen.Port, 2);
                   }},
        AcceptCase{"NumbersBeyondAnyIntegerUnderUnknownKeys", R"({"x":1e400,"y":[-1E-400,123456789012345678901234567890]})",
                   [](const Config& c) { EXPECT_FALSE(c.Tunnels.has_value()); }},
        AcceptCase{"NulInTextsThatNameNothing",
                   R"({"tunnels":[{"listen":{"custom":"a\u0000b","certs":[{"passphrase":"p\u0000w","key_pem":"\u0000"}]}}]})",
                   [](const Config& c) {
                     EXPECT_EQ(first(c).Listen.Custom, std::string("a\0b", 3));
                     EXPECT_EQ(first(c).Listen.Certs->front().Passphrase, std::string("p\0w", 3));
                   }},
        AcceptCase{"SeparatorsAndOtherCharactersAsWritten", "{\"user\":\"a\xe2\x80\xa8" "b\\u2029\"}",
                   [](const Config& c) { EXPECT_EQ(c.User, "a\xe2\x80\xa8" "b\xe2\x80\xa9"); }},
        AcceptCase{"UnderscoreKeysAreNotHyphenKeys", R"({"tunnels":[{"connect":{"server_name":"x","SERVER-NAME":"y"}}]})",
                   [](const Config& c) { EXPECT_EQ(first(c).Connect.ServerName, "y"); }},
        AcceptCase{"UnknownKeysAtEveryLevel",
                   R"({"comment":{"a":[1,2]},"tunnels":[{"name":"web","listen":{"port":1,"backlog":"x",
                       "certs":[{"cert":"c","extra":null}]},"connect":{"retries":3}}]})",
                   [](const Config& c) {
                     EXPECT_EQ(first(c).Listen.Port, 1);
                     ASSERT_TRUE(first(c).Listen.Certs && first(c).Listen.Certs->size() == 1);
                     EXPECT_EQ(first(c).Listen.Certs->front().CertFile, "c");
                   }},
        AcceptCase{"NoTunnelsKeyLeavesTheListAbsent", R"({"user":"u"})",
                   [](const Config& c) { EXPECT_FALSE(c.Tunnels.has_value()); }},
        AcceptCase{"NullTunnelsLeavesTheListAbsent", R"({"tunnels":null})",
                   [](const Config& c) { EXPECT_FALSE(c.Tunnels.has_value()); }},
        AcceptCase{"EmptyTunnelsIsPresentAndEmpty", R"({"tunnels":[]})",
                   [](const Config& c) {
                     ASSERT_TRUE(c.Tunnels.has_value());
                     EXPECT_TRUE(c.Tunnels->empty());
                   }},
        AcceptCase{"InnerListsAbsentOrEmpty", R"({"tunnels":[{"listen":{"ca":[],"certs":null},"connect":{"certs":[]}}]})",
                   [](const Config& c) {
                     EXPECT_TRUE(first(c).Listen.CACerts && first(c).Listen.CACerts->empty());
                     EXPECT_FALSE(first(c).Listen.Certs.has_value());
                     EXPECT_FALSE(first(c).Listen.CADatas.has_value());
                     EXPECT_TRUE(first(c).Connect.Certs && first(c).Connect.Certs->empty());
                     EXPECT_FALSE(first(c).Connect.CACerts.has_value());
                   }},
        AcceptCase{"NullListElementsStayEmpty", R"({"tunnels":[null,{"listen":{"ca":[null,"b"]}}]})",
                   [](const Config& c) {
                     ASSERT_TRUE(c.Tunnels && c.Tunnels->size() == 2);
                     EXPECT_EQ((*c.Tunnels)[0].Listen.Port, 0);
                     EXPECT_EQ((*c.Tunnels)[1].Listen.CACerts, (std::vector<std::string>{"", "b"}));
                   }},
        AcceptCase{"IntegerLimits", R"({"tunnels":[{"listen":{"port":2147483647},"connect":{"port":-2147483648,"timeout":-0}}]})",
                   [](const Config& c) {
                     EXPECT_EQ(first(c).Listen.Port, 2147483647);
                     EXPECT_EQ(first(c).Connect.Port, -2147483647 - 1);
                     EXPECT_EQ(first(c).Connect.Timeout, 0);
                   }},
        AcceptCase{"PemFieldsOfTheFullForm",
                   R"({"tunnels":[{"listen":{"certs":[{"cert_pem":"C\n","key_pem":"K","passphrase":"p"}],
                       "ca_pem":[{"cert":"ca.pem","cert_pem":"A"}]}}]})",
                   [](const Config& c) {
                     ASSERT_TRUE(first(c).Listen.Certs && first(c).Listen.Certs->size() == 1);
                     EXPECT_EQ(first(c).Listen.Certs->front().CertPem, "C\n");
                     EXPECT_EQ(first(c).Listen.Certs->front().KeyPem, "K");
                     EXPECT_EQ(first(c).Listen.Certs->front().Passphrase, "p");
                     ASSERT_TRUE(first(c).Listen.CADatas && first(c).Listen.CADatas->size() == 1);
                     EXPECT_EQ(first(c).Listen.CADatas->front().CertFile, "ca.pem");
                     EXPECT_EQ(first(c).Listen.CADatas->front().CertPem, "A");
                   }},
        AcceptCase{"BytesThatAreNotUtf8Kept", "{\"user\":\"\xff\xfe a\x80\xc3\xe0\x80\xed\xa0\x80\"}",
                   [](const Config& c) { EXPECT_EQ(c.User, "\xff\xfe a\x80\xc3\xe0\x80\xed\xa0\x80"); }},
        AcceptCase{"PrivateUseCharactersKept",
                   "{\"user\":\"\xef\x9c\x80\xef\x9e\x80\xef\x9f\xbf\xef\x9d\xbf\",\"group\":\"\\uf700\\uF780\\uf7ff\\\\uf780\"}",
                   [](const Config& c) {
                     EXPECT_EQ(c.User, "\xef\x9c\x80\xef\x9e\x80\xef\x9f\xbf\xef\x9d\xbf");
                     EXPECT_EQ(c.Group, "\xef\x9c\x80\xef\x9e\x80\xef\x9f\xbf\\uf780");
                   }},
        AcceptCase{"EscapesInStrings", R"({"user":"a\u003cb\u0026\"\\\n\u00e9\ud83d\ude00"})",
                   [](const Config& c) { EXPECT_EQ(c.User, "a<b&\"\\\n\xc3\xa9\xf0\x9f\x98\x80"); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DecodeConfigTest, MissingOrNullLeavesFieldsAsTheyWere) {
  Config c;
  c.User = "keep";
  c.Group = "keep too";
  c.Tunnels = std::vector<Tunnel>{};
  ASSERT_FALSE(DecodeConfig(R"({"user":null,"GROUP":null})", c));
  EXPECT_EQ(c.User, "keep");
  EXPECT_EQ(c.Group, "keep too");
  ASSERT_TRUE(c.Tunnels.has_value());
  EXPECT_TRUE(c.Tunnels->empty());
}

TEST(DecodeConfigTest, FieldsReadBeforeAnErrorStay) {
  Config c;
  Error err = DecodeConfig(R"({"user":"u","tunnels":[{"listen":{"address":"a","port":"x"}}]})", c);
  ASSERT_TRUE(err);
  EXPECT_EQ(c.User, "u");
}

// ---- Decoding: rejected texts, with the exact error ----

struct RejectCase {
  const char* name;
  const char* json;
  const char* error;
};

void PrintTo(const RejectCase& c, std::ostream* os) { *os << c.name; }

class DecodeRejectsTest : public ::testing::TestWithParam<RejectCase> {};

TEST_P(DecodeRejectsTest, NamesTheFault) {
  Config c;
  Error err = DecodeConfig(GetParam().json, c);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text, GetParam().error);
  FileConfig f;
  Error fileErr = DecodeFileConfig(GetParam().json, f);
  ASSERT_TRUE(fileErr);
  EXPECT_EQ(fileErr.text, GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    WrongTypes, DecodeRejectsTest,
    ::testing::Values(
        RejectCase{"Fraction", R"({"tunnels":[{"listen":{"port":443.5}}]})",
                   R"(json: cannot read "tunnels[0].listen.port" in line 1, column 31: a number with a fraction or an exponent where an integer is expected)"},
        RejectCase{"Exponent", R"({"tunnels":[{"connect":{"timeout":1e2}}]})",
                   R"(json: cannot read "tunnels[0].connect.timeout" in line 1, column 35: a number with a fraction or an exponent where an integer is expected)"},
        RejectCase{"WholeFraction", R"({"tunnels":[{"listen":{"port":443.0}}]})",
                   R"(json: cannot read "tunnels[0].listen.port" in line 1, column 31: a number with a fraction or an exponent where an integer is expected)"},
        RejectCase{"Overflow", R"({"tunnels":[{"listen":{"port":1e400}}]})",
                   R"(json: cannot read "tunnels[0].listen.port" in line 1, column 31: a number with a fraction or an exponent where an integer is expected)"},
        RejectCase{"AboveInt32", R"({"tunnels":[{"listen":{"port":2147483648}}]})",
                   R"(json: cannot read "tunnels[0].listen.port" in line 1, column 31: 2147483648 is outside the 32-bit integer range)"},
        RejectCase{"BelowInt32", R"({"tunnels":[{"listen":{"port":-2147483649}}]})",
                   R"(json: cannot read "tunnels[0].listen.port" in line 1, column 31: -2147483649 is outside the 32-bit integer range)"},
        RejectCase{"Beyond64Bits", R"({"tunnels":[{"listen":{"port":99999999999999999999}}]})",
                   R"(json: cannot read "tunnels[0].listen.port" in line 1, column 31: 99999999999999999999 is outside the 32-bit integer range)"},
        RejectCase{"PortAsText", R"({"tunnels":[{"listen":{"port":"443"}}]})",
                   R"(json: cannot read "tunnels[0].listen.port" in line 1, column 31: a string where an integer is expected)"},
        RejectCase{"KeyNamedAsWritten", R"({"Tunnels":[{},{"LISTEN":{"Port":true}}]})",
                   R"(json: cannot read "Tunnels[1].LISTEN.Port" in line 1, column 34: a boolean where an integer is expected)"},
        RejectCase{"WrongTypeAfterAGoodValueForTheSameField", R"({"tunnels":[{"listen":{"port":1,"Port":"x"}}]})",
                   R"(json: cannot read "tunnels[0].listen.Port" in line 1, column 40: a string where an integer is expected)"},
        RejectCase{"WrongTypeBeforeAGoodValueForTheSameField", R"({"user":1,"USER":"u"})",
                   R"(json: cannot read "user" in line 1, column 9: a number where a string is expected)"},
        RejectCase{"TlsAsNumber", R"({"tunnels":[{"connect":{"tls":1}}]})",
                   R"(json: cannot read "tunnels[0].connect.tls" in line 1, column 31: a number where true or false is expected)"},
        RejectCase{"TlsAsText", R"({"tunnels":[{"connect":{"tls":"true"}}]})",
                   R"(json: cannot read "tunnels[0].connect.tls" in line 1, column 31: a string where true or false is expected)"},
        RejectCase{"UserAsNumber", R"({"user":0})", R"(json: cannot read "user" in line 1, column 9: a number where a string is expected)"},
        RejectCase{"ObjectForList", R"({"tunnels":{}})",
                   R"(json: cannot read "tunnels" in line 1, column 12: an object where a list is expected)"},
        RejectCase{"TextForList", R"({"tunnels":[{"listen":{"ca":"ca.pem"}}]})",
                   R"(json: cannot read "tunnels[0].listen.ca" in line 1, column 29: a string where a list is expected)"},
        RejectCase{"NumberInTextList", R"({"tunnels":[{"connect":{"ca":["a",1]}}]})",
                   R"(json: cannot read "tunnels[0].connect.ca[1]" in line 1, column 35: a number where a string is expected)"},
        RejectCase{"NumberForRecord", R"({"tunnels":[5]})",
                   R"(json: cannot read "tunnels[0]" in line 1, column 13: a number where an object is expected)"},
        RejectCase{"ListForRecord", R"({"tunnels":[{"listen":[]}]})",
                   R"(json: cannot read "tunnels[0].listen" in line 1, column 23: an array where an object is expected)"},
        RejectCase{"TextForCertPair", R"({"tunnels":[{"listen":{"certs":["a.pem"]}}]})",
                   R"(json: cannot read "tunnels[0].listen.certs[0]" in line 1, column 33: a string where an object is expected)"},
        RejectCase{"PositionOnItsOwnLine", "{\n  \"tunnels\": [\n    {\"listen\":\n      {\"port\": \"x\"}}]}",
                   R"(json: cannot read "tunnels[0].listen.port" in line 4, column 16: a string where an integer is expected)"},
        RejectCase{"ArrayAtTheTop", "[]", "json: the configuration is an array, not an object"},
        RejectCase{"NullAtTheTop", "null", "json: the configuration is null, not an object"},
        RejectCase{"EmptyText", "", "json: unexpected end of input: the text holds no JSON value"},
        RejectCase{"BlankText", " \n\t\r\n", "json: unexpected end of input: the text holds no JSON value"}),
    [](const auto& info) { return std::string(info.param.name); });

// Texts that name a user, a group, a file or an address may hold no NUL: the system calls
// that take them would see a shorter name.
INSTANTIATE_TEST_SUITE_P(
    NulInNames, DecodeRejectsTest,
    ::testing::Values(
        RejectCase{"User", R"({"user":"nobody\u0000root"})",
                   R"(json: cannot read "user" in line 1, column 9: a name that holds a NUL character (\u0000))"},
        RejectCase{"Group", R"({"GROUP":"\u0000"})",
                   R"(json: cannot read "GROUP" in line 1, column 10: a name that holds a NUL character (\u0000))"},
        RejectCase{"ListenAddress", R"({"tunnels":[{"listen":{"address":"127.0.0.1\u0000x"}}]})",
                   R"(json: cannot read "tunnels[0].listen.address" in line 1, column 34: a name that holds a NUL character (\u0000))"},
        RejectCase{"ServerName", R"({"tunnels":[{"connect":{"server-name":"a\u0000"}}]})",
                   R"(json: cannot read "tunnels[0].connect.server-name" in line 1, column 39: a name that holds a NUL character (\u0000))"},
        RejectCase{"CertFile", R"({"tunnels":[{"listen":{"certs":[{"cert":"/a\u0000b"}]}}]})",
                   R"(json: cannot read "tunnels[0].listen.certs[0].cert" in line 1, column 41: a name that holds a NUL character (\u0000))"},
        RejectCase{"KeyFile", R"({"tunnels":[{"connect":{"certs":[{"key":"k\u0000"}]}}]})",
                   R"(json: cannot read "tunnels[0].connect.certs[0].key" in line 1, column 41: a name that holds a NUL character (\u0000))"},
        RejectCase{"CaEntry", R"({"tunnels":[{"listen":{"ca":["a","\u0000"]}}]})",
                   R"(json: cannot read "tunnels[0].listen.ca[1]" in line 1, column 34: a name that holds a NUL character (\u0000))"},
        RejectCase{"PassphraseFile", R"({"tunnels":[{"listen":{"certs":[{"passphrase-file":"/p\u0000x"}]}}]})",
                   R"(json: cannot read "tunnels[0].listen.certs[0].passphrase-file" in line 1, column 52: a name that holds a NUL character (\u0000))"},
        RejectCase{"PassphraseCommand", R"({"tunnels":[{"connect":{"certs":[{"passphrase-command":"ask\u0000 rm"}]}}]})",
                   R"(json: cannot read "tunnels[0].connect.certs[0].passphrase-command" in line 1, column 56: a name that holds a NUL character (\u0000))"},
        RejectCase{"PidFile", R"({"pid-file":"/run/v\u0000x"})",
                   R"(json: cannot read "pid-file" in line 1, column 13: a name that holds a NUL character (\u0000))"},
        RejectCase{"ControlSocket", R"({"control-socket":"/run/v\u0000x"})",
                   R"(json: cannot read "control-socket" in line 1, column 19: a name that holds a NUL character (\u0000))"}),
    [](const auto& info) { return std::string(info.param.name); });

// Syntax errors: checked over the whole text before any field is set, in plain words, with
// the position of the offending byte.
INSTANTIATE_TEST_SUITE_P(
    Syntax, DecodeRejectsTest,
    ::testing::Values(
        RejectCase{"ByteOrderMark", "\xef\xbb\xbf{\"user\":\"u\"}",
                   "json: syntax error in line 1, column 1: unexpected byte-order mark (U+FEFF) where a value is expected"},
        RejectCase{"ByteOrderMarkAfterBlanks", "\n \xef\xbb\xbf{}",
                   "json: syntax error in line 2, column 2: unexpected byte-order mark (U+FEFF) where a value is expected"},
        RejectCase{"BadLiteral", "{\n  \"user\": x}",
                   "json: syntax error in line 2, column 11: unknown word \"x\" where a value is expected"},
        RejectCase{"LiteralInCapitals", R"({"tls":True})",
                   "json: syntax error in line 1, column 8: unknown word \"True\" where a value is expected (JSON writes it in lower case)"},
        RejectCase{"Unterminated", "{\"user\": \"a\"",
                   "json: syntax error in line 1, column 13: unexpected end of the text where ',' or '}' is expected"},
        RejectCase{"StringNotClosed", R"({"user": "a)",
                   "json: syntax error in line 1, column 10: a string that is not closed before the end of the text"},
        RejectCase{"BytesOutsideStrings", "{\"user\": \xff}",
                   "json: syntax error in line 1, column 10: unexpected byte 0xFF where a value is expected"},
        RejectCase{"TrailingText", "{} {}", "json: syntax error in line 1, column 4: unexpected '{' after the end of the JSON value"},
        RejectCase{"TrailingControlByte", "{}\n\x01",
                   "json: syntax error in line 2, column 1: unexpected byte 0x01 after the end of the JSON value"},
        RejectCase{"MissingColon", R"({"user" "u"})", "json: syntax error in line 1, column 9: unexpected '\"' where ':' is expected"},
        RejectCase{"KeyNotQuoted", R"({user: "u"})",
                   "json: syntax error in line 1, column 2: unexpected 'u' where a key in double quotes is expected"},
        RejectCase{"TrailingComma", R"({"ca":[1,]})", "json: syntax error in line 1, column 10: unexpected ']' where a value is expected"},
        RejectCase{"MissingComma", R"({"a":1 "b":2})",
                   "json: syntax error in line 1, column 8: unexpected '\"' where ',' or '}' is expected"},
        RejectCase{"LeadingZero", R"({"port":0443})", "json: syntax error in line 1, column 9: invalid number \"0443\""},
        RejectCase{"BareFraction", R"({"port":1.})", "json: syntax error in line 1, column 9: invalid number \"1.\""},
        RejectCase{"PlusSign", R"({"port":+1})", "json: syntax error in line 1, column 9: unexpected '+' where a value is expected"},
        RejectCase{"ControlCharacterInString", "{\"user\":\"a\tb\"}",
                   "json: syntax error in line 1, column 11: unescaped control character 0x09 in a string"},
        RejectCase{"UnknownEscape", R"({"user":"\x"})", "json: syntax error in line 1, column 10: invalid escape '\\x' in a string"},
        RejectCase{"ShortUnicodeEscape", R"({"user":"\u12"})",
                   "json: syntax error in line 1, column 10: a \\u escape without four hexadecimal digits in a string"},
        RejectCase{"LoneHighSurrogate", R"({"user":"\ud83d"})",
                   "json: syntax error in line 1, column 10: a high surrogate \\uD83D without a low one after it in a string"},
        RejectCase{"LoneLowSurrogate", R"({"user":"\ude00x"})",
                   "json: syntax error in line 1, column 10: a low surrogate \\uDE00 without a high one before it in a string"},
        RejectCase{"ErrorAfterAGoodField", R"({"user":"u","tunnels":[}])",
                   "json: syntax error in line 1, column 24: unexpected '}' where a value is expected"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DecodeConfigTest, NulAndGarbageAfterTheValue) {
  Config c;
  EXPECT_EQ(DecodeConfig(std::string_view("{\"user\":\"u\"}\0garbage", 20), c).text,
            "json: syntax error in line 1, column 13: unexpected byte 0x00 after the end of the JSON value");
  EXPECT_EQ(c.User, "") << "a syntax error anywhere sets no field";
}

std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(DecodeConfigTest, NestingIsBounded) {
  // The top object is the first level; an unknown key may hold arrays down to the limit.
  auto nested = [](int levels) {
    return "{\"x\":" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + ",\"user\":\"u\"}";
  };
  Config ok;
  Error err = DecodeConfig(nested(1000), ok);
  ASSERT_FALSE(err) << err.text;
  EXPECT_EQ(ok.User, "u");
  for (std::string text : {nested(1001), std::string(1'000'000, '['), repeat("{\"a\":", 500'000)}) {
    Config c;
    EXPECT_NE(DecodeConfig(text, c).text.find(": arrays and objects nested deeper than 1000 levels"), std::string::npos);
  }
  Config brackets;  // brackets inside strings do not count
  ASSERT_FALSE(DecodeConfig("{\"user\":\"" + std::string(5000, '[') + "\"}", brackets));
  EXPECT_EQ(brackets.User, std::string(5000, '['));
}

TEST(DecodeFileConfigTest, ReadsTheFileKeysAndIgnoresTheFileContents) {
  FileConfig f;
  Error err = DecodeFileConfig(
      R"({"tunnels":[{"listen":{"Port":8443,"certs":[{"cert":"c","key":"k","cert_pem":"C","passphrase":"p"}],
          "ca_pem":[{"cert":"x"}],"ca":["ca.pem"]},"connect":{"tls":true}}]})",
      f);
  ASSERT_FALSE(err) << err.text;
  ASSERT_TRUE(f.Tunnels && f.Tunnels->size() == 1);
  const FileTunnel& t = f.Tunnels->front();
  EXPECT_EQ(t.Listen.Port, 8443);
  ASSERT_TRUE(t.Listen.Certs && t.Listen.Certs->size() == 1);
  EXPECT_EQ(t.Listen.Certs->front().CertFile, "c");
  EXPECT_EQ(t.Listen.Certs->front().KeyFile, "k");
  EXPECT_EQ(t.Listen.Certs->front().Passphrase, "p");
  EXPECT_EQ(t.Listen.CACerts, (std::vector<std::string>{"ca.pem"}));
  EXPECT_TRUE(t.Connect.ConnectTLS);
  EXPECT_FALSE(t.Connect.Certs.has_value());
}

// ---- Encoding ----

Config sampleConfig() {
  Config c;
  c.User = "root";
  Tunnel t;
  t.Listen.Addr = "::1";
  t.Listen.Port = 443;
  t.Listen.Certs = std::vector<CertKeyPair>{{"a.pem", "k.pem", "<&>", "", "p\"w", "", ""}};
  t.Listen.CACerts = std::vector<std::string>{};
  t.Connect.Addr = "127.0.0.1";
  t.Connect.Port = 80;
  t.Connect.ConnectTLS = true;
  c.Tunnels = std::vector<Tunnel>{t};
  return c;
}

TEST(EncodeConfigTest, HandOffLayoutWithOneBlankPerLevel) {
  auto [text, err] = EncodeConfig(sampleConfig(), 1);
  ASSERT_FALSE(err);
  EXPECT_EQ(text, R"({
 "user": "root",
 "group": "",
 "tunnels": [
  {
   "listen": {
    "address": "::1",
    "port": 443,
    "certs": [
     {
      "cert": "a.pem",
      "key": "k.pem",
      "cert_pem": "\u003c\u0026\u003e",
      "key_pem": "",
      "passphrase": "p\"w"
     }
    ],
    "client-auth": "",
    "client-verify": "",
    "ca": [],
    "ca_pem": null,
    "custom": ""
   },
   "connect": {
    "address": "127.0.0.1",
    "port": 80,
    "timeout": 0,
    "tls": true,
    "server-name": "",
    "certs": null,
    "server-verify": "",
    "ca": null,
    "ca_pem": null,
    "custom": ""
   }
  }
 ]
})");
}

TEST(EncodeConfigTest, AbsentTunnelsWithFourBlanksAndCompact) {
  Config c;
  c.User = "root";
  auto [text, err] = EncodeConfig(c, 4);
  ASSERT_FALSE(err);
  EXPECT_EQ(text, "{\n    \"user\": \"root\",\n    \"group\": \"\",\n    \"tunnels\": null\n}");
  EXPECT_EQ(String(c), text);
  c.Tunnels = std::vector<Tunnel>{};
  EXPECT_EQ(EncodeConfig(c, 0).value, R"({"user":"root","group":"","tunnels":[]})");
  EXPECT_EQ(String(c), "{\n    \"user\": \"root\",\n    \"group\": \"\",\n    \"tunnels\": []\n}");
}

TEST(EncodeConfigTest, FileFormInRecordOrder) {
  FileConfig f;
  f.Tunnels = std::vector<FileTunnel>(1);
  f.Tunnels->front().Listen.Certs = std::vector<FileCertKeyPair>{{"c", "k", "p", "", ""}};
  auto [text, err] = EncodeFileConfig(f, 0);
  ASSERT_FALSE(err);
  EXPECT_EQ(text,
            R"({"user":"","group":"","tunnels":[{"listen":{"address":"","port":0,"certs":[{"cert":"c","key":"k",)"
            R"("passphrase":"p"}],"client-auth":"","client-verify":"","ca":null,"custom":""},"connect":{"address":"",)"
            R"("port":0,"timeout":0,"tls":false,"server-name":"","certs":null,"server-verify":"","ca":null,"custom":""}}]})");
}

struct EscapeCase {
  const char* name;
  std::string raw;
  std::string encoded;
};

void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.name; }

class EncodeEscapesTest : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(EncodeEscapesTest, WritesTheString) {
  Config c;
  c.User = GetParam().raw;
  EXPECT_EQ(EncodeConfig(c, 0).value, "{\"user\":\"" + GetParam().encoded + "\",\"group\":\"\",\"tunnels\":null}");
}

INSTANTIATE_TEST_SUITE_P(
    Strings, EncodeEscapesTest,
    ::testing::Values(EscapeCase{"HtmlCharacters", "a<b>&c", R"(a\u003cb\u003e\u0026c)"},
                      EscapeCase{"QuoteAndBackslash", "\"\\/", R"(\"\\/)"},
                      EscapeCase{"LineBreaksAndTab", "\n\r\t", R"(\n\r\t)"},
                      EscapeCase{"OtherControlBytes", std::string("\x00\x01\x08\x0c\x1f\x7f", 6), R"(\u0000\u0001\u0008\u000c\u001f)" "\x7f"},
                      EscapeCase{"LineAndParagraphSeparatorsAsThemselves", "a\xe2\x80\xa8" "b\xe2\x80\xa9", "a\xe2\x80\xa8" "b\xe2\x80\xa9"},
                      EscapeCase{"OtherUtf8AsItIs", "\xc3\xa9\xe2\x80\xa7\xf0\x9f\x98\x80", "\xc3\xa9\xe2\x80\xa7\xf0\x9f\x98\x80"},
                      EscapeCase{"InvalidUtf8AsItIs", "\xff\xe2\x80", "\xff\xe2\x80"},
                      EscapeCase{"PemText", "-----BEGIN X-----\nAB+/=\n-----END X-----\n",
                                 R"(-----BEGIN X-----\nAB+/=\n-----END X-----\n)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EncodeConfigTest, HandOffRoundTripKeepsEveryField) {
  Config c = sampleConfig();
  std::string every;
  for (int b = 1; b < 0x100; ++b) every.push_back(static_cast<char>(b));
  every += "\xef\x9c\x80\xef\x9e\x80\xef\x9f\xbf";  // the characters that stand for such bytes while parsing
  Tunnel& t = c.Tunnels->front();
  t.Listen.Certs->front().KeyPem = every;
  t.Listen.Certs->front().Passphrase = " p\xc3\xa4ss \xe2\x80\xa8 \xe4\xff";
  t.Listen.CADatas = std::vector<CertItem>{{"/ca.pem", "-----BEGIN CERTIFICATE-----\nMII\n-----END CERTIFICATE-----\n"}};
  t.Listen.Custom = "minversion: tls1.2";
  t.Connect.Timeout = -7;
  t.Connect.CACerts = std::vector<std::string>{"x", ""};
  t.Connect.CADatas = std::vector<CertItem>{};
  c.Tunnels->push_back(Tunnel{});

  auto [text, err] = EncodeConfig(c, 1);
  ASSERT_FALSE(err);
  Config back;
  Error decodeErr = DecodeConfig(text, back);
  ASSERT_FALSE(decodeErr) << decodeErr.text;
  EXPECT_EQ(EncodeConfig(back, 1).value, text);
  EXPECT_EQ(back.Tunnels->front().Listen.Certs->front().KeyPem, every);
  EXPECT_EQ(back.Tunnels->front().Listen.Certs->front().Passphrase, " p\xc3\xa4ss \xe2\x80\xa8 \xe4\xff");
  EXPECT_FALSE((*back.Tunnels)[1].Listen.Certs.has_value());
}

// ---- Extension keys ----

TEST(ExtensionKeysTest, DecodedInEitherLetterCaseInBothFamilies) {
  const char* json = R"({"tunnels":[{"idle-timeout":30,"half-close":true},{"IDLE-Timeout":5,"Half-Close":false}]})";
  Config c;
  ASSERT_FALSE(DecodeConfig(json, c));
  EXPECT_EQ((*c.Tunnels)[0].IdleTimeout, 30);
  EXPECT_TRUE((*c.Tunnels)[0].HalfClose);
  EXPECT_EQ((*c.Tunnels)[1].IdleTimeout, 5);
  EXPECT_FALSE((*c.Tunnels)[1].HalfClose);
  FileConfig f;
  ASSERT_FALSE(DecodeFileConfig(json, f));
  EXPECT_EQ((*f.Tunnels)[0].IdleTimeout, 30);
  EXPECT_TRUE((*f.Tunnels)[0].HalfClose);
}

TEST(ExtensionKeysTest, SideKeysRoundTripAfterTheSidesOriginalKeys) {
  const char* json = R"({"tunnels":[{"listen":{"Proxy-Protocol":"any"},"connect":{"proxy-protocol":"v2"}}]})";
  Config c;
  ASSERT_FALSE(DecodeConfig(json, c));
  EXPECT_EQ(c.Tunnels->front().Listen.ProxyProtocol, "any");
  EXPECT_EQ(c.Tunnels->front().Connect.ProxyProtocol, "v2");
  std::string text = EncodeConfig(c, 0).value;
  EXPECT_NE(text.find(R"("custom":"","proxy-protocol":"any"})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("custom":"","proxy-protocol":"v2"})"), std::string::npos) << text;
  Config back;
  ASSERT_FALSE(DecodeConfig(text, back));
  EXPECT_EQ(EncodeConfig(back, 0).value, text);
  FileConfig f;
  ASSERT_FALSE(DecodeFileConfig(json, f));
  EXPECT_EQ(f.Tunnels->front().Listen.ProxyProtocol, "any");
  EXPECT_NE(EncodeFileConfig(f, 0).value.find(R"("proxy-protocol":"v2")"), std::string::npos);
  Config plain;
  plain.Tunnels = std::vector<Tunnel>(1);
  EXPECT_EQ(EncodeConfig(plain, 0).value.find("proxy-protocol"), std::string::npos);
}

struct ExtensionRejectCase {
  const char* name;
  const char* json;
  const char* error;
};

void PrintTo(const ExtensionRejectCase& c, std::ostream* os) { *os << c.name; }

class ExtensionRejectsTest : public ::testing::TestWithParam<ExtensionRejectCase> {};

TEST_P(ExtensionRejectsTest, WrongTypeIsADecodingError) {
  Config c;
  EXPECT_EQ(DecodeConfig(GetParam().json, c).text, GetParam().error);
  FileConfig f;
  EXPECT_EQ(DecodeFileConfig(GetParam().json, f).text, GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    WrongTypes, ExtensionRejectsTest,
    ::testing::Values(
        ExtensionRejectCase{"IdleTimeoutAsText", R"({"tunnels":[{"idle-timeout":"30"}]})",
                            R"(json: cannot read "tunnels[0].idle-timeout" in line 1, column 29: a string where an integer is expected)"},
        ExtensionRejectCase{"IdleTimeoutFraction", R"({"tunnels":[{"idle-timeout":1.5}]})",
                            R"(json: cannot read "tunnels[0].idle-timeout" in line 1, column 29: a number with a fraction or an exponent where an integer is expected)"},
        ExtensionRejectCase{"HalfCloseAsNumber", R"({"tunnels":[{"half-close":1}]})",
                            R"(json: cannot read "tunnels[0].half-close" in line 1, column 27: a number where true or false is expected)"},
        ExtensionRejectCase{"ProxyProtocolAsNumber", R"({"tunnels":[{"listen":{"proxy-protocol":2}}]})",
                            R"(json: cannot read "tunnels[0].listen.proxy-protocol" in line 1, column 41: a number where a string is expected)"},
        ExtensionRejectCase{"HandshakeTimeoutAsText", R"({"tunnels":[{"listen":{"handshake-timeout":"5"}}]})",
                            R"(json: cannot read "tunnels[0].listen.handshake-timeout" in line 1, column 44: a string where an integer is expected)"},
        ExtensionRejectCase{"MaxConnectionsFraction", R"({"tunnels":[{"listen":{"max-connections":1.5}}]})",
                            R"(json: cannot read "tunnels[0].listen.max-connections" in line 1, column 42: a number with a fraction or an exponent where an integer is expected)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ExtensionKeysTest, WrittenOnlyWhenNotDefaultAfterTheOriginalKeys) {
  Config c;
  c.Tunnels = std::vector<Tunnel>(3);
  (*c.Tunnels)[1].IdleTimeout = 45;
  (*c.Tunnels)[2].HalfClose = true;
  Config plain;
  plain.Tunnels = std::vector<Tunnel>(1);
  std::string plainTunnel = EncodeConfig(plain, 0).value;
  std::string tunnelText = plainTunnel.substr(plainTunnel.find("[{") + 1);
  tunnelText.resize(tunnelText.size() - 2);  // without the list's "]}"
  std::string without = tunnelText.substr(0, tunnelText.size() - 1);  // without the tunnel's "}"
  EXPECT_EQ(EncodeConfig(c, 0).value, R"({"user":"","group":"","tunnels":[)" + tunnelText + "," + without +
                                          R"(,"idle-timeout":45},)" + without + R"(,"half-close":true}]})");

  FileConfig f;
  f.Tunnels = std::vector<FileTunnel>(2);
  f.Tunnels->back().IdleTimeout = 7;
  f.Tunnels->back().HalfClose = true;
  std::string file = EncodeFileConfig(f, 0).value;
  EXPECT_EQ(file.find("idle-timeout"), file.rfind("idle-timeout"));
  EXPECT_NE(file.find(R"("custom":""},"idle-timeout":7,"half-close":true}]})"), std::string::npos) << file;
  EXPECT_NE(DefaultText(f).find("ServerName: Certs:[] ServerVerify: CACerts:[] Custom:} IdleTimeout:7 HalfClose:true}]}"),
            std::string::npos)
      << DefaultText(f);
}

// The listen side's limits: the handshake time-out's default is 30, not 0, so 0 is written and
// 30 is not; both keys follow the listen side's original keys.
TEST(ExtensionKeysTest, ListenLimitsWrittenOnlyWhenNotDefault) {
  Config c;
  ASSERT_FALSE(DecodeConfig(R"({"tunnels":[{"listen":{"Handshake-Timeout":0,"max-connections":10}},{}]})", c));
  EXPECT_EQ((*c.Tunnels)[0].Listen.HandshakeTimeout.value, 0);
  EXPECT_EQ((*c.Tunnels)[0].Listen.MaxConnections, 10);
  EXPECT_EQ((*c.Tunnels)[1].Listen.HandshakeTimeout.value, 30);
  EXPECT_EQ((*c.Tunnels)[1].Listen.MaxConnections, 0);
  std::string text = EncodeConfig(c, 0).value;
  EXPECT_NE(text.find(R"("custom":"","handshake-timeout":0,"max-connections":10},"connect")"), std::string::npos) << text;
  EXPECT_EQ(text.find("handshake-timeout"), text.rfind("handshake-timeout"));
  Config back;
  ASSERT_FALSE(DecodeConfig(text, back));
  EXPECT_EQ(EncodeConfig(back, 0).value, text);

  c.Tunnels->front().Listen.HandshakeTimeout.value = 30;
  c.Tunnels->front().Listen.MaxConnections = 0;
  Config two;
  two.Tunnels = std::vector<Tunnel>(2);
  EXPECT_EQ(EncodeConfig(c, 0).value, EncodeConfig(two, 0).value);

  FileConfig f;
  f.Tunnels = std::vector<FileTunnel>(1);
  const std::string filePlain = EncodeFileConfig(f, 0).value;
  f.Tunnels->front().Listen.HandshakeTimeout.value = 2;
  EXPECT_NE(EncodeFileConfig(f, 0).value.find(R"("custom":"","handshake-timeout":2},"connect")"), std::string::npos);
  EXPECT_NE(DefaultText(f).find("Custom: HandshakeTimeout:2} Connect:"), std::string::npos) << DefaultText(f);
  f.Tunnels->front().Listen.HandshakeTimeout.value = 30;
  EXPECT_EQ(EncodeFileConfig(f, 0).value, filePlain);
}

TEST(ExtensionKeysTest, HandOffRoundTripKeepsThem) {
  Config c;
  c.Tunnels = std::vector<Tunnel>(2);
  c.Tunnels->front().IdleTimeout = 2147483647;
  c.Tunnels->front().HalfClose = true;
  Config back;
  ASSERT_FALSE(DecodeConfig(EncodeConfig(c, 1).value, back));
  EXPECT_EQ(back.Tunnels->front().IdleTimeout, 2147483647);
  EXPECT_TRUE(back.Tunnels->front().HalfClose);
  EXPECT_EQ((*back.Tunnels)[1].IdleTimeout, 0);
  EXPECT_FALSE((*back.Tunnels)[1].HalfClose);
}

// The "log" object and the tunnel's "name": read in either letter case, written after the
// original keys in the order of the extension table, and only when they differ from the default.
TEST(ExtensionKeysTest, LogAndNameReadAndWrittenInOrder) {
  Config c;
  ASSERT_FALSE(DecodeConfig(
      R"({"LOG":{"Connections":true,"format":"json","target":"/tmp/v.log","timestamps":true},"sandbox":false,)"
      R"("tunnels":[{"Name":"web","idle-timeout":5}]})",
      c));
  EXPECT_TRUE(c.Log.Connections);
  EXPECT_EQ(c.Log.Format, "json");
  EXPECT_EQ(c.Log.Target, "/tmp/v.log");
  EXPECT_TRUE(c.Log.Timestamps);
  EXPECT_EQ(c.Tunnels->front().TunnelName, "web");
  std::string text = EncodeConfig(c, 0).value;
  EXPECT_NE(text.find(R"("tunnels":[)"), std::string::npos);
  EXPECT_NE(text.find(R"(}],"log":{"connections":true,"format":"json","target":"/tmp/v.log","timestamps":true},)"
                      R"("sandbox":false})"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("custom":""},"name":"web","idle-timeout":5})"), std::string::npos) << text;
  Config back;
  ASSERT_FALSE(DecodeConfig(text, back));
  EXPECT_EQ(back.Log, c.Log);
  EXPECT_EQ(back.Tunnels->front().TunnelName, "web");

  // An empty object is the default: nothing is written.
  Config empty;
  ASSERT_FALSE(DecodeConfig(R"({"log":{},"tunnels":[{"name":""}]})", empty));
  EXPECT_EQ(EncodeConfig(empty, 0).value.find("log"), std::string::npos);
  EXPECT_EQ(EncodeConfig(empty, 0).value.find(R"("name")"), std::string::npos);
}

struct LogRejectCase {
  const char* name;
  const char* json;
  const char* error;
};

class LogRejectTest : public ::testing::TestWithParam<LogRejectCase> {};

TEST_P(LogRejectTest, WrongTypeIsADecodingError) {
  Config c;
  EXPECT_EQ(DecodeConfig(GetParam().json, c).text, GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LogRejectTest,
    ::testing::Values(
        LogRejectCase{"LogAsText", R"({"log":"syslog"})",
                      R"(json: cannot read "log" in line 1, column 8: a string where an object is expected)"},
        LogRejectCase{"ConnectionsAsText", R"({"log":{"connections":"yes"}})",
                      R"(json: cannot read "log.connections" in line 1, column 23: a string where true or false is expected)"},
        LogRejectCase{"TargetWithNul", R"({"log":{"target":"/tmp/a\u0000b"}})",
                      R"(json: cannot read "log.target" in line 1, column 18: a name that holds a NUL character (\u0000))"},
        LogRejectCase{"NameAsNumber", R"({"tunnels":[{"name":1}]})",
                      R"(json: cannot read "tunnels[0].name" in line 1, column 21: a number where a string is expected)"}),
    [](const auto& info) { return std::string(info.param.name); });

// The pass phrase sources of a certificate pair, on either side: read in either letter case,
// written after "passphrase" only when set, in the hand-off file and in the display.
TEST(ExtensionKeysTest, PassphraseSourcesOfAPair) {
  const char* json = R"({"tunnels":[{"listen":{"certs":[{"cert":"c","PASSPHRASE-File":"/p"}]},)"
                     R"("connect":{"certs":[{"passphrase-command":"ask me"},{}]}}]})";
  Config c;
  ASSERT_FALSE(DecodeConfig(json, c));
  const Tunnel& t = c.Tunnels->front();
  EXPECT_EQ(t.Listen.Certs->front().PassphraseFile, "/p");
  EXPECT_EQ(t.Connect.Certs->front().PassphraseCommand, "ask me");
  std::string text = EncodeConfig(c, 0).value;
  EXPECT_NE(text.find(R"("passphrase":"","passphrase-file":"/p"})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("passphrase":"","passphrase-command":"ask me"},{"cert":"")"), std::string::npos) << text;
  EXPECT_EQ(text.find("passphrase-command"), text.rfind("passphrase-command")) << text;
  Config back;
  ASSERT_FALSE(DecodeConfig(text, back));
  EXPECT_EQ(EncodeConfig(back, 0).value, text);

  FileConfig f;
  ASSERT_FALSE(DecodeFileConfig(json, f));
  std::string shown = EncodeFileConfig(f, 0).value;
  EXPECT_NE(shown.find(R"({"cert":"c","key":"","passphrase":"","passphrase-file":"/p"})"), std::string::npos) << shown;
  EXPECT_NE(DefaultText(f).find("Passphrase: PassphraseCommand:ask me}"), std::string::npos) << DefaultText(f);

  EXPECT_EQ(DecodeConfig(R"({"tunnels":[{"listen":{"certs":[{"passphrase-file":1}]}}]})", c).text,
            R"(json: cannot read "tunnels[0].listen.certs[0].passphrase-file" in line 1, column 52: a number where a string is expected)");
}

TEST(DefaultTextTest, FieldNamesAndValues) {
  FileConfig f;
  f.User = "root";
  f.Tunnels = std::vector<FileTunnel>(2);
  FileTunnel& t = f.Tunnels->front();
  t.Listen.Addr = "::1";
  t.Listen.Port = 443;
  t.Listen.Certs = std::vector<FileCertKeyPair>{{"c.pem", "k.pem", "pw", "", ""}, {}};
  t.Listen.CACerts = std::vector<std::string>{"a", "b"};
  t.Connect.ConnectTLS = true;
  EXPECT_EQ(DefaultText(f),
            "{User:root Group: Tunnels:[{Listen:{Addr:::1 Port:443 Certs:[{CertFile:c.pem KeyFile:k.pem Passphrase:pw} "
            "{CertFile: KeyFile: Passphrase:}] ClientAuth: ClientVerify: CACerts:[a b] Custom:} Connect:{Addr: Port:0 "
            "Timeout:0 ConnectTLS:true ServerName: Certs:[] ServerVerify: CACerts:[] Custom:}} {Listen:{Addr: Port:0 "
            "Certs:[] ClientAuth: ClientVerify: CACerts:[] Custom:} Connect:{Addr: Port:0 Timeout:0 ConnectTLS:false "
            "ServerName: Certs:[] ServerVerify: CACerts:[] Custom:}}]}");
  EXPECT_EQ(DefaultText(FileConfig{}), "{User: Group: Tunnels:[]}");
}

// ---- Name ----

struct NameCase {
  const char* listenAddr;
  std::int32_t listenPort;
  const char* connectAddr;
  std::int32_t connectPort;
  const char* name;
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << c.listenAddr << " " << c.listenPort << " " << c.connectAddr << " " << c.connectPort; }

class NameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(NameTest, ListenThenConnect) {
  Tunnel t;
  t.Listen.Addr = GetParam().listenAddr;
  t.Listen.Port = GetParam().listenPort;
  t.Connect.Addr = GetParam().connectAddr;
  t.Connect.Port = GetParam().connectPort;
  EXPECT_EQ(Name(t), GetParam().name);
}

INSTANTIATE_TEST_SUITE_P(Addresses, NameTest,
                         ::testing::Values(NameCase{"::1", 443, "127.0.0.1", 80, "<::1:443 -> 127.0.0.1:80>"},
                                           NameCase{"", 0, "", 0, "<:0 -> :0>"},
                                           NameCase{"[::1]", -1, "%d%s", 2147483647, "<[::1]:-1 -> %d%s:2147483647>"},
                                           NameCase{"example.org", 8443, "fe80::1%eth0", 22,
                                                    "<example.org:8443 -> fe80::1%eth0:22>"}), PrintedName{});

// ---- Added keys: written only when they differ from their default ----

struct SandboxCase {
  const char* json;
  bool value;
  const char* encoded;  // compact form of the decoded record
};

void PrintTo(const SandboxCase& c, std::ostream* os) { *os << c.json; }

class SandboxKeyTest : public ::testing::TestWithParam<SandboxCase> {};

TEST_P(SandboxKeyTest, ReadAndWrittenOnlyWhenOff) {
  Config c;
  Error err = DecodeConfig(GetParam().json, c);
  ASSERT_FALSE(err) << err.text;
  EXPECT_EQ(c.Sandbox.value, GetParam().value);
  EXPECT_EQ(EncodeConfig(c, 0).value, GetParam().encoded);
  Config back;
  ASSERT_FALSE(DecodeConfig(EncodeConfig(c, 1).value, back));
  EXPECT_EQ(back.Sandbox.value, GetParam().value);  // the hand-off file carries it
  FileConfig f;
  ASSERT_FALSE(DecodeFileConfig(GetParam().json, f));
  EXPECT_EQ(EncodeFileConfig(f, 0).value, GetParam().encoded);
}

INSTANTIATE_TEST_SUITE_P(
    DefaultOn, SandboxKeyTest,
    ::testing::Values(SandboxCase{R"({"user": "a"})", true, R"({"user":"a","group":"","tunnels":null})"},
                      SandboxCase{R"({"user": "a", "sandbox": true})", true, R"({"user":"a","group":"","tunnels":null})"},
                      SandboxCase{R"({"user": "a", "sandbox": null})", true, R"({"user":"a","group":"","tunnels":null})"},
                      SandboxCase{R"({"sandbox": false, "user": "a"})", false,
                                  R"({"user":"a","group":"","tunnels":null,"sandbox":false})"},
                      SandboxCase{R"({"user": "a", "SandBox": false})", false,
                                  R"({"user":"a","group":"","tunnels":null,"sandbox":false})"}), PrintedName{});

TEST(SandboxKeyTest, WrongTypeIsADecodingError) {
  Config c;
  Error err = DecodeConfig(R"({"sandbox": "no"})", c);
  ASSERT_TRUE(err);
  EXPECT_NE(err.text.find("sandbox"), std::string::npos) << err.text;
}

// The pid file and the drain time: read in any letter case, written after the original keys
// and before the later ones only when set, and carried by the hand-off form.
TEST(PidFileAndDrainKeysTest, WrittenInTableOrderOnlyWhenSet) {
  const char* text =
      R"({"sandbox": false, "Drain-Timeout": 30, "user": "a", "Control-Socket": "c.sock", "PID-FILE": "/run/v.pid"})";
  Config c;
  ASSERT_FALSE(DecodeConfig(text, c));
  EXPECT_EQ(c.PidFile, "/run/v.pid");
  EXPECT_EQ(c.ControlSocket, "c.sock");
  EXPECT_EQ(c.DrainTimeout, 30);
  const char* want =
      R"({"user":"a","group":"","tunnels":null,"pid-file":"/run/v.pid","control-socket":"c.sock","drain-timeout":30,"sandbox":false})";
  EXPECT_EQ(EncodeConfig(c, 0).value, want);
  Config back;
  ASSERT_FALSE(DecodeConfig(EncodeConfig(c, 1).value, back));
  EXPECT_EQ(back.PidFile, "/run/v.pid");
  EXPECT_EQ(back.ControlSocket, "c.sock");
  EXPECT_EQ(back.DrainTimeout, 30);
  FileConfig f;
  ASSERT_FALSE(DecodeFileConfig(text, f));
  EXPECT_EQ(EncodeFileConfig(f, 0).value, want);

  Config unset;
  ASSERT_FALSE(DecodeConfig(R"({"user": "a", "pid-file": "", "control-socket": "", "drain-timeout": 0})", unset));
  EXPECT_EQ(EncodeConfig(unset, 0).value, R"({"user":"a","group":"","tunnels":null})");
  Config wrong;
  Error err = DecodeConfig(R"({"drain-timeout": "30"})", wrong);
  ASSERT_TRUE(err);
  EXPECT_NE(err.text.find("drain-timeout"), std::string::npos) << err.text;
}

TEST(SandboxKeyTest, DefaultTextShowsItOnlyWhenOff) {
  FileConfig f;
  EXPECT_EQ(DefaultText(f), "{User: Group: Tunnels:[]}");
  f.Sandbox.value = false;
  EXPECT_EQ(DefaultText(f), "{User: Group: Tunnels:[] Sandbox:false}");
}


// The "metrics" object: written last and only when set, so that the hand-off carries it and a
// configuration without it encodes as before.
TEST(ExtensionKeysTest, MetricsReadAndWrittenOnlyWhenSet) {
  Config c;
  ASSERT_FALSE(DecodeConfig(R"({"Metrics":{"Address":"::1","port":9100},"tunnels":[]})", c));
  EXPECT_EQ(c.Metrics.Addr, "::1");
  EXPECT_EQ(c.Metrics.Port, 9100);
  std::string text = EncodeConfig(c, 0).value;
  EXPECT_NE(text.find(R"("tunnels":[],"metrics":{"address":"::1","port":9100}})"), std::string::npos) << text;
  Config back;
  ASSERT_FALSE(DecodeConfig(text, back));
  EXPECT_EQ(back.Metrics, c.Metrics);

  Config none;
  ASSERT_FALSE(DecodeConfig(R"({"metrics":{},"tunnels":[]})", none));
  EXPECT_EQ(EncodeConfig(none, 0).value.find("metrics"), std::string::npos);
  FileConfig shown;
  ASSERT_FALSE(DecodeFileConfig(R"({"metrics":{"port":9100}})", shown));
  EXPECT_NE(EncodeFileConfig(shown, 0).value.find(R"("metrics":{"address":"","port":9100})"), std::string::npos);
  // A NUL would cut the address short in the system's calls.
  Config nul;
  EXPECT_TRUE(DecodeConfig(R"({"metrics":{"address":"127.0.0.1\u0000x","port":1}})", nul));
}

}  // namespace
}  // namespace veltrane
