// Unit tests of the connection log's lines: the pairs of the text form split back into what
// the facts said, the JSON form parses to the same, and odd values stay on one line.
#include "tunnel/connection_log.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "config/json_text.h"
#include "config/records.h"

namespace veltrane {
namespace {

using namespace std::chrono_literals;

// Splits a text line back into its pairs: a value is a bare word or a quoted text whose
// quote and backslash are escaped.
std::map<std::string, std::string> pairsOf(const std::string& line) {
  std::map<std::string, std::string> out;
  std::size_t i = 0;
  while (i < line.size()) {
    std::size_t eq = line.find('=', i);
    if (eq == std::string::npos) break;
    std::string key = line.substr(i, eq - i);
    std::string value;
    i = eq + 1;
    if (i < line.size() && line[i] == '"') {
      value += '"';
      for (++i; i < line.size() && line[i] != '"'; ++i) {
        if (line[i] == '\\') value += line[i++];
        value += line[i];
      }
      value += '"';
      ++i;
    } else {
      std::size_t end = line.find(' ', i);
      if (end == std::string::npos) end = line.size();
      value = line.substr(i, end - i);
      i = end;
    }
    out[key] = value;
    if (i < line.size() && line[i] == ' ') ++i;
  }
  return out;
}

// The members of a JSON line, which must be one valid object: strings decoded, numbers as
// written, booleans as "true" or "false". A key that comes twice fails the test.
std::map<std::string, std::string> membersOf(const std::string& line) {
  std::map<std::string, std::string> out;
  if (auto err = CheckJson(line)) {
    ADD_FAILURE() << err->what << " at " << err->offset << " in " << line;
    return out;
  }
  JsonCursor c(line);
  EXPECT_EQ(c.peek(), JsonKind::Object);
  c.enter();
  while (c.more()) {
    std::string key = c.key();
    std::string value;
    switch (c.peek()) {
      case JsonKind::String: value = c.string(); break;
      case JsonKind::Number: value = std::string(c.number()); break;
      case JsonKind::Boolean: value = c.boolean() ? "true" : "false"; break;
      default: ADD_FAILURE() << key << " is no string, number or boolean"; c.skip();
    }
    EXPECT_TRUE(out.emplace(key, value).second) << key << " twice in " << line;
  }
  return out;
}

ConnectionFacts tlsFacts(const Tunnel& t) {
  ConnectionFacts f;
  f.tunnel = &t;
  f.client = "192.0.2.7:40000";
  f.backend = "127.0.0.1:8080";
  f.bytesUp = 1234;
  f.bytesDown = 98765432109ull;
  f.duration = 1500ms + 250us;
  f.handshake = 2ms + 5us;
  f.dialled = true;
  f.dial = 300us;
  f.tls = true;
  f.resumed = true;
  f.tlsVersion = "TLSv1.3";
  f.cipher = "TLS_AES_128_GCM_SHA256";
  f.sni = "example.org";
  f.alpn = "h2";
  f.clientSubject = "CN=client one,O=Example";
  f.reason = EndReason::BackendClosed;
  return f;
}

TEST(ConnectionLogTest, TextLineCarriesEveryFactAsPairs) {
  Tunnel t;
  t.TunnelName = "web";
  std::string line = FormatConnectionLine(tlsFacts(t), false, "2026-12-22T12:30:05.123Z");
  EXPECT_EQ(line.find('\n'), std::string::npos);
  auto p = pairsOf(line);
  EXPECT_EQ(p["time"], "2026-12-22T12:30:05.123Z");
  EXPECT_EQ(p["tunnel"], "web");
  EXPECT_EQ(p["client"], "192.0.2.7:40000");
  EXPECT_EQ(p["backend"], "127.0.0.1:8080");
  EXPECT_EQ(p["end"], "backend-closed");
  EXPECT_EQ(p["bytes_up"], "1234");
  EXPECT_EQ(p["bytes_down"], "98765432109");
  EXPECT_EQ(p["duration_ms"], "1500.250");
  EXPECT_EQ(p["handshake_ms"], "2.005");
  EXPECT_EQ(p["dial_ms"], "0.300");
  EXPECT_EQ(p["tls_version"], "TLSv1.3");
  EXPECT_EQ(p["cipher"], "TLS_AES_128_GCM_SHA256");
  EXPECT_EQ(p["sni"], "example.org");
  EXPECT_EQ(p["alpn"], "h2");
  EXPECT_EQ(p["client_subject"], "\"CN=client one,O=Example\"");  // a blank and '=': quoted
  EXPECT_EQ(p["resumed"], "true");
  EXPECT_EQ(p.count("handshake_failure"), 0u);
  EXPECT_EQ(p.count("error"), 0u);
}

TEST(ConnectionLogTest, JsonLineParsesToTheSameFacts) {
  Tunnel t;
  t.TunnelName = "web";
  std::string line = FormatConnectionLine(tlsFacts(t), true, "2026-12-22T12:30:05.123Z");
  EXPECT_EQ(line.find('\n'), std::string::npos);
  auto j = membersOf(line);
  EXPECT_EQ(j["time"], "2026-12-22T12:30:05.123Z");
  EXPECT_EQ(j["tunnel"], "web");
  EXPECT_EQ(j["client"], "192.0.2.7:40000");
  EXPECT_EQ(j["end"], "backend-closed");
  EXPECT_EQ(j["bytes_up"], "1234");
  EXPECT_EQ(j["bytes_down"], "98765432109");
  EXPECT_EQ(j["duration_ms"], "1500.250");
  EXPECT_EQ(j["handshake_ms"], "2.005");
  EXPECT_EQ(j["sni"], "example.org");
  EXPECT_EQ(j["client_subject"], "CN=client one,O=Example");
  EXPECT_EQ(j["resumed"], "true");
}

// A plain connection that never dialled: no TLS facts and no dial time; without the log's
// timestamps no time; the display name stands in for a tunnel without "name".
TEST(ConnectionLogTest, AbsentFactsAreLeftOut) {
  Tunnel t;
  t.Listen.Addr = "127.0.0.1";
  t.Listen.Port = 8443;
  t.Connect.Addr = "127.0.0.1";
  t.Connect.Port = 80;
  ConnectionFacts f;
  f.tunnel = &t;
  f.client = "[2001:db8::1]:5000";
  f.reason = EndReason::ProxyRefused;
  f.error = "bad PROXY header";
  for (bool json : {false, true}) {
    std::string line = FormatConnectionLine(f, json, "");
    for (const char* absent : {"time", "tls_version", "cipher", "sni", "resumed", "dial_ms", "handshake_ms"}) {
      EXPECT_EQ(line.find(std::string(absent)), std::string::npos) << absent << " in " << line;
    }
    if (json) {
      auto j = membersOf(line);
      EXPECT_EQ(j["tunnel"], Name(t));
      EXPECT_EQ(j["end"], "proxy-header-refused");
      EXPECT_EQ(j["error"], "bad PROXY header");
      EXPECT_EQ(j["bytes_up"], "0");
    } else {
      auto p = pairsOf(line);
      EXPECT_EQ(p["tunnel"], "\"" + Name(t) + "\"");
      EXPECT_EQ(p["client"], "[2001:db8::1]:5000");
      EXPECT_EQ(p["error"], "\"bad PROXY header\"");
    }
  }
}

// What a client chooses (its server name) or a certificate says (its subject) is escaped:
// no control character, quote or line break can forge a pair or a second line.
TEST(ConnectionLogTest, HostileValuesStayInsideTheirPair) {
  Tunnel t;
  t.TunnelName = "edge";
  ConnectionFacts f = tlsFacts(t);
  f.sni = "a\" end=client-closed\nforged=1";
  f.clientSubject = std::string("CN=\x1b[31mred\x7f\xff", 13);
  std::string text = FormatConnectionLine(f, false, "");
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  auto p = pairsOf(text);
  EXPECT_EQ(p["end"], "backend-closed");
  EXPECT_EQ(p.count("forged"), 0u);
  std::string json = FormatConnectionLine(f, true, "");
  EXPECT_EQ(json.find('\n'), std::string::npos);
  EXPECT_EQ(json.find('\x1b'), std::string::npos);
  auto j = membersOf(json);
  EXPECT_EQ(j["end"], "backend-closed");
  EXPECT_EQ(j["sni"], "a\" end=client-closed\nforged=1");
  // The byte that is no UTF-8 became U+FFFD; the rest of the subject is kept.
  EXPECT_EQ(j["client_subject"], "CN=\x1b[31mred\x7f\xef\xbf\xbd");
}

// A value of the text form stands bare only when it is one visible word; anything else is
// quoted with the log's escaping, so that each value reads back as it was.
struct TextValueCase {
  const char* name;
  std::string value;
  std::string written;
};

class TextValueTest : public ::testing::TestWithParam<TextValueCase> {};

TEST_P(TextValueTest, WrittenBareOrQuoted) {
  Tunnel t;
  t.TunnelName = "edge";
  ConnectionFacts f = tlsFacts(t);
  f.sni = GetParam().value;
  std::string line = FormatConnectionLine(f, false, "");
  std::size_t from = line.find(" sni=");
  std::size_t to = line.find(" alpn=");
  ASSERT_NE(from, std::string::npos) << line;
  ASSERT_NE(to, std::string::npos) << line;
  EXPECT_EQ(line.substr(from + 5, to - from - 5), GetParam().written);
}

INSTANTIATE_TEST_SUITE_P(
    Values, TextValueTest,
    ::testing::Values(TextValueCase{"Word", "example.org", "example.org"},
                      TextValueCase{"Punctuation", "a-b_c:d/e,f", "a-b_c:d/e,f"},
                      TextValueCase{"Blank", "a b", "\"a b\""},
                      TextValueCase{"Equals", "a=b", "\"a=b\""},
                      TextValueCase{"Quote", "a\"b", "\"a\\\"b\""},
                      TextValueCase{"Backslash", "a\\b", "\"a\\\\b\""},
                      TextValueCase{"Tab", "a\tb", "\"a\\tb\""},
                      TextValueCase{"VisibleUtf8", "caf\xc3\xa9", "caf\xc3\xa9"},
                      TextValueCase{"VisibleUtf8WithBlank", "caf\xc3\xa9 x", "\"caf\xc3\xa9 x\""},
                      TextValueCase{"InvisibleUtf8", "a\xe2\x80\x8b", "\"a\\u200b\""},
                      TextValueCase{"NotUtf8", "a\xff", "\"a\\xff\""}),
    [](const auto& info) { return std::string(info.param.name); });

// The label a runtime made once is the tunnel's name in the line; without one the record's.
TEST(ConnectionLogTest, TunnelLabelFromTheRuntimeOrTheRecord) {
  Tunnel t;
  t.TunnelName = "edge";
  ConnectionFacts f = tlsFacts(t);
  EXPECT_EQ(pairsOf(FormatConnectionLine(f, false, ""))["tunnel"], "edge");
  f.label = "made once";
  EXPECT_EQ(pairsOf(FormatConnectionLine(f, false, ""))["tunnel"], "\"made once\"");
}

TEST(ConnectionLogTest, HandshakeFailureNamesItsReason) {
  Tunnel t;
  ConnectionFacts f;
  f.tunnel = &t;
  f.tls = true;
  f.reason = EndReason::HandshakeFailed;
  f.handshakeFailure = HandshakeFailure::UnknownCa;
  EXPECT_EQ(pairsOf(FormatConnectionLine(f, false, ""))["handshake_failure"], "unknown-ca");
  EXPECT_EQ(membersOf(FormatConnectionLine(f, true, ""))["handshake_failure"], "unknown-ca");
}

}  // namespace
}  // namespace veltrane
