// Unit tests of the PROXY header reader and writer: every version, command and family, the edges.
#include "tunnel/proxy_header.h"

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace veltrane {
namespace {

using State = ProxyParse::State;
using Family = ProxyAddress::Family;

// Checks the PROXY header code on bytes built in memory, in both directions. The builders v2 and
// tlv assemble binary headers on top of kSig, so a row of parseCases can spoil one field and keep
// the rest well formed, and ProxyParseTest runs each row. The write tests compare with literal
// text or feed the output back to ParseProxyHeader, and tlvsOf picks the TLVs apart without
// relying on that parser. The explicit 12 is needed because the signature holds a NUL, at which a
// plain literal would end after four bytes.
const std::string kSig("\r\n\r\n\0\r\nQUIT\n", 12);

// The span does not own its bytes, so the string must outlive its use. A temporary is good only
// until the end of the full expression that makes the call.
std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Two bytes, most significant first, as the header writes its lengths.
std::string bigEndianLength(std::size_t v) { return {static_cast<char>((v >> 8) & 0xFF), static_cast<char>(v & 0xFF)}; }

// A v2 header from its parts; len overrides the length field when set.
std::string v2(std::uint8_t verCmd, std::uint8_t famProto, const std::string& body, int len = -1) {
  // The fixed part is 12 + 1 + 1 + 2 = 16 bytes. A negative len means the body's true size; any
  // other value goes into the length field as given, which lets a row declare more than it sends.
  return kSig + static_cast<char>(verCmd) + static_cast<char>(famProto) +
         bigEndianLength(len < 0 ? body.size() : static_cast<std::size_t>(len)) + body;
}

// The count 12 keeps the NUL bytes, which would otherwise end the string after its first byte.
// Ports are high byte first: 0x3039 is 12345 and 0x01bb is 443.
const std::string kInet4Body("\x0a\x00\x00\x01\xc0\xa8\x00\x02\x30\x39\x01\xbb", 12);  // 10.0.0.1:12345 -> 192.168.0.2:443
std::string inet6Body() {
  std::string b(36, '\0');
  b[15] = 1;                  // ::1
  b[16] = '\x20', b[17] = 1;  // 2001::
  // The ports follow the two 16-byte addresses: 0xfffe is source port 65534, then 80 for the
  // destination, which makes 16 + 16 + 2 + 2 = 36 bytes.
  b[32] = '\xff', b[33] = '\xfe', b[34] = 0, b[35] = 80;
  return b;
}
std::string tlv(std::uint8_t type, const std::string& value) { return static_cast<char>(type) + bigEndianLength(value.size()) + value; }

// One row of the parser table. The length, family and source are compared only when the state is
// Done, so rows expecting NeedMore or Invalid leave them at their defaults.
struct ParseCase {
  std::string name;
  std::string input;
  ProxyVersion accept;
  State state;
  std::size_t length = 0;  // when Done
  Family family = Family::None;
  std::string source;  // when the family names one
  ParseCase(std::string n, std::string in, ProxyVersion a, State st, std::size_t len = 0, Family f = Family::None,
            std::string src = {})
      : name(std::move(n)), input(std::move(in)), accept(a), state(st), length(len), family(f), source(std::move(src)) {}
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in ParseCase's namespace.
// Without it a failure would print the object's raw bytes instead of the row's name.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class ProxyParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ProxyParseTest, ReadsTheHeaderAndNothingPastIt) {
  const ParseCase& c = GetParam();
  // Whatever follows the header is the connection's own data and must not change the outcome.
  for (const std::string& tail : {std::string(), std::string("\x16\x03\x01 data after", 15)}) {
    // A tail is added only to complete headers. After a truncated one the extra bytes would be
    // read as part of the header, which makes it a different input.
    if (c.state != State::Done && !tail.empty()) continue;
    std::string in = c.input + tail;
    ProxyParse p = ParseProxyHeader(bytes(in), c.accept);
    ASSERT_EQ(p.state, c.state) << p.error;
    // A rejected header must also say why.
    if (c.state == State::Invalid) {
      EXPECT_FALSE(p.error.empty());
    }
    if (c.state != State::Done) continue;
    // The length counts the header alone, so it has to be the same with and without the 15 bytes
    // of tail.
    EXPECT_EQ(p.length, c.length);
    EXPECT_EQ(p.address.family, c.family);
    // For a header that names no address the expected source is empty, so this also checks that no
    // address text is made up.
    EXPECT_EQ(ProxySourceText(p.address), c.source);
  }
}

// Builds the table of rows. LOCAL, unspecified, UNIX and datagram headers are Done with their full
// length but give no address, for example 16 + 216 = 232 bytes for UNIX, while 215 body bytes are
// Invalid. A header that is already wrong must be Invalid at once and not NeedMore, as with a bad
// version byte straight after the signature.
std::vector<ParseCase> parseCases() {
  std::string l4 = "PROXY TCP4 10.0.0.1 192.168.0.2 12345 443\r\n";
  // Ports 65535 and 0 are the two ends of the accepted range; 65536 has its own row as Invalid.
  std::string l6 = "PROXY TCP6 ::1 2001:db8::2 65535 0\r\n";
  // The longest possible TCP6 line takes 11 + 39 + 1 + 39 + 1 + 5 + 1 + 5 + 2 = 104 bytes.
  std::string longest = "PROXY TCP6 ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff 65535 65535\r\n";
  std::string i4 = v2(0x21, 0x11, kInet4Body);
  std::string i6 = v2(0x21, 0x21, inet6Body());
  // The first TLV has an empty value, so the reader must step over its three header bytes alone to
  // reach the second.
  std::string withTlv = v2(0x21, 0x11, kInet4Body + tlv(0x04, "") + tlv(0x02, "example.org"));
  // Sized so that the addresses, the TLV's three header bytes and this value fill kProxyV2MaxBody
  // exactly. A declared length one above that must be refused before any body arrives.
  std::string big(kProxyV2MaxBody - kInet4Body.size() - 3, 'x');
  // The v1 limit is pinned from both sides with UNKNOWN lines: 14 + 91 + 2 = 107 bytes is Done,
  // one more filler byte makes 108 and is Invalid, and 107 bytes with no CRLF are Invalid because
  // no allowed line can still follow.
  std::vector<ParseCase> cases = {
      // v1
      {"v1_tcp4", l4, ProxyVersion::V1, State::Done, l4.size(), Family::Inet4, "10.0.0.1:12345"},
      {"v1_tcp6", l6, ProxyVersion::V1, State::Done, l6.size(), Family::Inet6, "[::1]:65535"},
      {"v1_through_any", l4, ProxyVersion::Any, State::Done, l4.size(), Family::Inet4, "10.0.0.1:12345"},
      {"v1_unknown", "PROXY UNKNOWN\r\n", ProxyVersion::V1, State::Done, 15},
      {"v1_unknown_rest_ignored", "PROXY UNKNOWN a b c d e f g\r\n", ProxyVersion::V1, State::Done, 29},
      {"v1_longest_is_107", longest, ProxyVersion::V1, State::Done, 104, Family::Inet6,
       "[ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff]:65535"},
      {"v1_empty", "", ProxyVersion::V1, State::NeedMore},
      {"v1_partial_signature", "PROX", ProxyVersion::Any, State::NeedMore},
      {"v1_truncated_line", l4.substr(0, 30), ProxyVersion::V1, State::NeedMore},
      {"v1_truncated_before_lf", l4.substr(0, l4.size() - 1), ProxyVersion::V1, State::NeedMore},
      {"v1_no_crlf_in_107", "PROXY UNKNOWN " + std::string(93, 'a'), ProxyVersion::V1, State::Invalid},
      {"v1_crlf_at_108", "PROXY UNKNOWN " + std::string(92, 'a') + "\r\n", ProxyVersion::V1, State::Invalid},
      {"v1_crlf_ends_at_107", "PROXY UNKNOWN " + std::string(91, 'a') + "\r\n", ProxyVersion::V1, State::Done, 107},
      {"v1_bare_lf", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2\n", ProxyVersion::V1, State::Invalid},
      {"v1_stray_cr", "PROXY TCP4 1.2.3.4\r5.6.7.8 1 2\r\n", ProxyVersion::V1, State::Invalid},
      {"v1_wrong_signature", "PROXZ TCP4 1.2.3.4 5.6.7.8 1 2\r\n", ProxyVersion::V1, State::Invalid},
      {"v1_lower_case", "proxy TCP4 1.2.3.4 5.6.7.8 1 2\r\n", ProxyVersion::Any, State::Invalid},
      {"v1_unknown_protocol", "PROXY UDP4 1.2.3.4 5.6.7.8 1 2\r\n", ProxyVersion::V1, State::Invalid},
      {"v1_v6_in_tcp4", "PROXY TCP4 ::1 ::1 1 2\r\n", ProxyVersion::V1, State::Invalid},
      {"v1_v4_in_tcp6", "PROXY TCP6 1.2.3.4 5.6.7.8 1 2\r\n", ProxyVersion::V1, State::Invalid},
      {"v1_port_too_big", "PROXY TCP4 1.2.3.4 5.6.7.8 65536 2\r\n", ProxyVersion::V1, State::Invalid},
      {"v1_port_leading_zero", "PROXY TCP4 1.2.3.4 5.6.7.8 080 2\r\n", ProxyVersion::V1, State::Invalid},
      {"v1_port_signed", "PROXY TCP4 1.2.3.4 5.6.7.8 +80 2\r\n", ProxyVersion::V1, State::Invalid},
      {"v1_missing_port", "PROXY TCP4 1.2.3.4 5.6.7.8 1\r\n", ProxyVersion::V1, State::Invalid},
      {"v1_extra_field", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2 3\r\n", ProxyVersion::V1, State::Invalid},
      {"v1_double_space", "PROXY TCP4  1.2.3.4 5.6.7.8 1 2\r\n", ProxyVersion::V1, State::Invalid},
      {"v1_address_with_nul", std::string("PROXY TCP4 1.2.3.4\0 5.6.7.8 1 2\r\n", 33), ProxyVersion::V1, State::Invalid},
      {"v1_address_leading_zero", "PROXY TCP4 01.2.3.4 5.6.7.8 1 2\r\n", ProxyVersion::V1, State::Invalid},
      {"v1_when_only_v2", l4, ProxyVersion::V2, State::Invalid},
      // v2
      {"v2_inet", i4, ProxyVersion::V2, State::Done, 28, Family::Inet4, "10.0.0.1:12345"},
      {"v2_inet6", i6, ProxyVersion::V2, State::Done, 52, Family::Inet6, "[::1]:65534"},
      {"v2_through_any", i4, ProxyVersion::Any, State::Done, 28, Family::Inet4, "10.0.0.1:12345"},
      {"v2_local_keeps_socket_ends", v2(0x20, 0x11, kInet4Body), ProxyVersion::V2, State::Done, 28},
      {"v2_local_unspec_empty", v2(0x20, 0x00, ""), ProxyVersion::V2, State::Done, 16},
      {"v2_proxy_unspec", v2(0x21, 0x00, ""), ProxyVersion::V2, State::Done, 16},
      {"v2_unix_stream", v2(0x21, 0x31, std::string(216, 'u')), ProxyVersion::V2, State::Done, 232},
      {"v2_unix_dgram", v2(0x21, 0x32, std::string(216, 'u')), ProxyVersion::V2, State::Done, 232},
      {"v2_inet_dgram", v2(0x21, 0x12, kInet4Body), ProxyVersion::V2, State::Done, 28},
      {"v2_tlvs_skipped", withTlv, ProxyVersion::V2, State::Done, withTlv.size(), Family::Inet4, "10.0.0.1:12345"},
      {"v2_tlv_ends_at_edge", v2(0x21, 0x11, kInet4Body + tlv(0x05, "id")), ProxyVersion::V2, State::Done, 33,
       Family::Inet4, "10.0.0.1:12345"},
      {"v2_at_the_cap", v2(0x21, 0x11, kInet4Body + tlv(0xE0, big)), ProxyVersion::V2, State::Done,
       kProxyHeaderMax, Family::Inet4, "10.0.0.1:12345"},
      {"v2_over_the_cap", v2(0x21, 0x11, "", static_cast<int>(kProxyV2MaxBody + 1)), ProxyVersion::V2, State::Invalid},
      {"v2_length_ffff", v2(0x21, 0x11, "", 0xFFFF), ProxyVersion::V2, State::Invalid},
      {"v2_tlv_past_end", v2(0x21, 0x11, kInet4Body + "\x04" + bigEndianLength(3) + "ab"), ProxyVersion::V2, State::Invalid},
      {"v2_tlv_header_cut", v2(0x21, 0x11, kInet4Body + std::string("\x04\x00", 2)), ProxyVersion::V2, State::Invalid},
      {"v2_tlv_one_byte", v2(0x21, 0x11, kInet4Body + "\x04"), ProxyVersion::V2, State::Invalid},
      {"v2_inet_short", v2(0x21, 0x11, kInet4Body.substr(0, 11)), ProxyVersion::V2, State::Invalid},
      {"v2_inet6_short", v2(0x21, 0x21, kInet4Body), ProxyVersion::V2, State::Invalid},
      {"v2_unix_short", v2(0x21, 0x31, std::string(215, 'u')), ProxyVersion::V2, State::Invalid},
      {"v2_version_1", v2(0x11, 0x11, kInet4Body), ProxyVersion::V2, State::Invalid},
      {"v2_command_2", v2(0x22, 0x11, kInet4Body), ProxyVersion::V2, State::Invalid},
      {"v2_family_4", v2(0x21, 0x41, kInet4Body), ProxyVersion::V2, State::Invalid},
      {"v2_protocol_3", v2(0x21, 0x13, kInet4Body), ProxyVersion::V2, State::Invalid},
      {"v2_wrong_signature", std::string("\r\n\r\n\0\r\nQUIX\n", 12) + i4.substr(12), ProxyVersion::V2, State::Invalid},
      {"v2_bad_version_seen_early", kSig + "\x31", ProxyVersion::V2, State::Invalid},
      {"v2_signature_only", kSig, ProxyVersion::V2, State::NeedMore},
      {"v2_partial_signature", kSig.substr(0, 5), ProxyVersion::Any, State::NeedMore},
      {"v2_fixed_part_cut", i4.substr(0, 15), ProxyVersion::V2, State::NeedMore},
      {"v2_body_cut", i4.substr(0, 27), ProxyVersion::V2, State::NeedMore},
      {"v2_when_only_v1", i4, ProxyVersion::V1, State::Invalid},
      // neither
      {"tls_hello", "\x16\x03\x01\x02\x00\x01", ProxyVersion::Any, State::Invalid},
      {"http", "GET / HTTP/1.1\r\n", ProxyVersion::Any, State::Invalid},
  };
  return cases;
}

// The row names become test names, so they must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ProxyParseTest, ::testing::ValuesIn(parseCases()),
                         [](const auto& info) { return info.param.name; });

// Bytes arriving one at a time give NeedMore until the whole header is there, then the same result.
TEST(ProxyParseStream, ByteByByteNeedsMoreUntilTheLastByte) {
  for (const std::string& h : {std::string("PROXY TCP4 10.0.0.1 192.168.0.2 12345 443\r\n"), v2(0x21, 0x21, inet6Body())}) {
    // Starts at the empty input and stops one byte short of the whole header.
    for (std::size_t n = 0; n < h.size(); ++n) {
      // With Any, even a first byte shared with just one version must give NeedMore; Invalid here
      // would reject a good header merely because it arrived in pieces.
      ASSERT_EQ(ParseProxyHeader(bytes(h.substr(0, n)), ProxyVersion::Any).state, State::NeedMore) << n;
    }
    EXPECT_EQ(ParseProxyHeader(bytes(h), ProxyVersion::Any).length, h.size());
  }
}

ProxyAddress v4Address() {
  ProxyAddress a;
  a.family = Family::Inet4;
  a.src = {203, 0, 113, 7};
  a.dst = {198, 51, 100, 1};
  a.srcPort = 50000;
  a.dstPort = 443;
  return a;
}

// The long runs of zeros make the writer shorten the text, to 2001:db8::9 and ::1.
ProxyAddress v6Address() {
  ProxyAddress a;
  a.family = Family::Inet6;
  a.src = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
  a.dst = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  a.srcPort = 1;
  a.dstPort = 65535;
  return a;
}

// The literals pin the exact text, and the second half checks that reader and writer agree. An
// address without a family is written as UNKNOWN and must read back equal to a default
// ProxyAddress.
TEST(ProxyWrite, V1LinesAreTheStandardTextAndReadBack) {
  EXPECT_EQ(WriteProxyV1(v4Address()), "PROXY TCP4 203.0.113.7 198.51.100.1 50000 443\r\n");
  EXPECT_EQ(WriteProxyV1(v6Address()), "PROXY TCP6 2001:db8::9 ::1 1 65535\r\n");
  EXPECT_EQ(WriteProxyV1({}), "PROXY UNKNOWN\r\n");
  for (const ProxyAddress& a : {v4Address(), v6Address(), ProxyAddress{}}) {
    std::string line = WriteProxyV1(a);
    ProxyParse p = ParseProxyHeader(bytes(line), ProxyVersion::V1);
    ASSERT_EQ(p.state, State::Done);
    EXPECT_EQ(p.length, line.size());
    EXPECT_EQ(p.address, a);
  }
}

// The TLVs of a v2 header by type (the last of a type wins), and the SSL TLV's sub-TLVs.
std::map<int, std::string> tlvsOf(std::string_view s) {
  std::map<int, std::string> out;
  // Fewer than three bytes cannot hold a type and a length, so the walk ends there.
  while (s.size() >= 3) {
    // The casts matter where char is signed: the length bytes 00 FF must give 255, but a
    // sign-extended FF would turn into a huge number.
    std::size_t n = (static_cast<std::uint8_t>(s[1]) << 8) | static_cast<std::uint8_t>(s[2]);
    out[static_cast<std::uint8_t>(s[0])] = std::string(s.substr(3, n));
    // A length that runs past the end is clamped, since removing more than the view holds is
    // undefined. At least three bytes go each round, so the loop ends.
    s.remove_prefix(std::min(s.size(), 3 + n));
  }
  return out;
}

TEST(ProxyWrite, V2CarriesTheAddressAndTheTlsFacts) {
  ProxyTlsFacts facts;
  facts.tls = true;
  facts.clientCert = true;
  facts.verified = true;
  facts.version = "TLSv1.3";
  facts.cipher = "TLS_AES_256_GCM_SHA384";
  facts.serverName = "app.example.org";
  facts.alpn = "h2";
  // One byte can count to 255, and 300 lies above that, so the writer has to cut the name; the
  // last check expects exactly 255 characters.
  facts.commonName = std::string(300, 'c');  // longer than a TLV text we write
  // The default address matters here too: its address block is empty, and the TLVs must still be
  // written and accepted straight after the fixed part.
  for (const ProxyAddress& a : {v4Address(), v6Address(), ProxyAddress{}}) {
    std::string h = WriteProxyV2(a, &facts);
    ProxyParse p = ParseProxyHeader(bytes(h), ProxyVersion::V2);
    ASSERT_EQ(p.state, State::Done) << p.error;
    EXPECT_EQ(p.length, h.size());
    EXPECT_EQ(p.address, a);
    // IPv4 takes 4 + 4 + 2 + 2 = 12 bytes, IPv6 16 + 16 + 2 + 2 = 36, and no family takes none.
    // The TLVs begin after these and the 16 fixed bytes.
    std::size_t addrLen = a.family == Family::Inet4 ? 12 : a.family == Family::Inet6 ? 36 : 0;
    auto tlvs = tlvsOf(std::string_view(h).substr(16 + addrLen));
    EXPECT_EQ(tlvs[0x01], "h2");
    EXPECT_EQ(tlvs[0x02], "app.example.org");
    // Indexing the map adds an empty string for a missing type, so an absent TLV fails the size
    // check below instead of being read out of bounds.
    const std::string& ssl = tlvs[0x20];
    ASSERT_GE(ssl.size(), 5u);
    EXPECT_EQ(ssl[0], 0x03);                             // SSL, certificate on this connection
    EXPECT_EQ(ssl.substr(1, 4), std::string(4, '\0'));  // verified
    // One client byte and four verify bytes come first, so the sub-TLVs start at offset 5.
    auto sub = tlvsOf(std::string_view(ssl).substr(5));
    EXPECT_EQ(sub[0x21], "TLSv1.3");
    EXPECT_EQ(sub[0x23], "TLS_AES_256_GCM_SHA384");
    EXPECT_EQ(sub[0x22], std::string(255, 'c'));
  }
}

TEST(ProxyWrite, V2VerifyIsNonZeroWithoutAVerifiedCertificate) {
  // Each row gives the certificate flag, the verified flag and the expected client byte. In the
  // last row verified is set without a certificate, and the verify field must still not read as
  // success.
  for (auto [cert, verified, clientByte] : {std::tuple{false, false, 0x01}, std::tuple{true, false, 0x03},
                                            std::tuple{false, true, 0x01}}) {
    ProxyTlsFacts facts;
    facts.tls = true;
    facts.clientCert = cert;
    facts.verified = verified;
    std::string h = WriteProxyV2(v4Address(), &facts);
    // The 28 skips the 16 fixed bytes and the 12 of the IPv4 block. The value is copied out
    // because the map is a temporary that ends with this statement.
    std::string ssl = tlvsOf(std::string_view(h).substr(28))[0x20];
    ASSERT_EQ(ssl.size(), 5u);  // no empty sub-TLVs
    EXPECT_EQ(ssl[0], clientByte);
    EXPECT_NE(ssl.substr(1, 4), std::string(4, '\0'));
  }
}

TEST(ProxyWrite, V2WithoutTlsHasNoTlvs) {
  ProxyTlsFacts plain;
  // Facts with tls unset must write the same bytes as no facts at all.
  EXPECT_EQ(WriteProxyV2(v4Address(), &plain), WriteProxyV2(v4Address(), nullptr));
  EXPECT_EQ(WriteProxyV2(v4Address(), nullptr).size(), 28u);
  // Without an address the header is still a PROXY command (0x21), not LOCAL (0x20), with an
  // unspecified family and an empty body.
  EXPECT_EQ(WriteProxyV2({}, nullptr), v2(0x21, 0x00, ""));
}

// The flag before each address tells whether its array holds 16 bytes or 4. One header carries a
// single family, so the two ends have to be brought to the same one.
TEST(ProxyAddressOfEnds, MappedPairsBecomeIpv4AndMixedPairsIpv6) {
  const std::uint8_t v4[4] = {192, 0, 2, 1};
  const std::uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 198, 51, 100, 2};
  const std::uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5};

  ProxyAddress both4 = ProxyAddressOf(true, mapped, 1, false, v4, 2);
  EXPECT_EQ(WriteProxyV1(both4), "PROXY TCP4 198.51.100.2 192.0.2.1 1 2\r\n");
  // A real IPv6 end cannot be written as IPv4, so the IPv4 end is widened to ::ffff:192.0.2.1.
  ProxyAddress mixed = ProxyAddressOf(false, v4, 3, true, v6, 4);
  EXPECT_EQ(WriteProxyV1(mixed), "PROXY TCP6 ::ffff:192.0.2.1 2001:db8::5 3 4\r\n");
  // A mapped end stays in its mapped form when the other end is real IPv6.
  ProxyAddress six = ProxyAddressOf(true, v6, 5, true, mapped, 6);
  EXPECT_EQ(WriteProxyV1(six), "PROXY TCP6 2001:db8::5 ::ffff:198.51.100.2 5 6\r\n");
}

}  // namespace
}  // namespace veltrane
