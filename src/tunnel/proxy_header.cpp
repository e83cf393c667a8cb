// Reading and writing the PROXY header (v1 text line, v2 binary with TLVs); no sockets here.
#include "tunnel/proxy_header.h"

#include <algorithm>
#include <cstring>

#include <arpa/inet.h>
#include <sys/socket.h>

#include "base/text.h"

namespace veltrane {
namespace {

// The two signatures differ in their first byte, 'P' against 0x0D, so ParseProxyHeader can choose
// a parser from a single byte. The trailing space belongs to the v1 signature, so the fields start
// right after it.
constexpr std::string_view kV1Sig = "PROXY ";
constexpr std::array<std::uint8_t, 12> kV2Sig = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                                 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};

// v2 fields.
constexpr std::uint8_t kCmdLocal = 0x0, kCmdProxy = 0x1;
// The family sits in the high four bits of byte 13 and the protocol in the low four. parseV2 takes
// kFamUnix and kProtoDgram as the highest known values, so its range check depends on this
// numbering.
constexpr std::uint8_t kFamUnspec = 0x0, kFamInet = 0x1, kFamInet6 = 0x2, kFamUnix = 0x3;
constexpr std::uint8_t kProtoStream = 0x1, kProtoDgram = 0x2;
// Address block sizes: 12 is 4+4 address bytes plus two 2-byte ports, 36 is 16+16 plus the ports,
// and 216 is two 108-byte paths.
constexpr std::size_t kLenInet = 12, kLenInet6 = 36, kLenUnix = 216;
// TLV types and the SSL TLV's bits and sub-types.
constexpr std::uint8_t kTypeAlpn = 0x01, kTypeAuthority = 0x02, kTypeSsl = 0x20;
// These sub-types appear only inside the value of a kTypeSsl TLV, after its client byte and four
// verify bytes.
constexpr std::uint8_t kSubVersion = 0x21, kSubCn = 0x22, kSubCipher = 0x23;
constexpr std::uint8_t kClientSsl = 0x01, kClientCertConn = 0x02;
constexpr std::size_t kTlvTextMax = 255;

ProxyParse invalid(std::string why) {
  ProxyParse p;
  p.state = ProxyParse::State::Invalid;
  p.error = std::move(why);
  return p;
}

ProxyParse done(std::size_t length, const ProxyAddress& address) {
  ProxyParse p;
  p.state = ProxyParse::State::Done;
  p.length = length;
  p.address = address;
  return p;
}

// Whether the bytes so far agree with the signature as far as they go.
bool prefixMatches(std::span<const std::uint8_t> data, std::span<const std::uint8_t> sig) {
  std::size_t n = std::min(data.size(), sig.size());
  // "PRO" passes after three compared bytes and leaves the parser waiting for more, while "PRX"
  // fails at once.
  return std::equal(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n), sig.begin());
}

std::span<const std::uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A decimal port: 1-5 digits, no leading zero, at most 65535.
bool parsePort(std::string_view s, std::uint16_t& port) {
  // "0" alone passes this test; "080" does not.
  if (s.size() > 1 && s[0] == '0') return false;
  Decimal d = ParseDecimal(s, 65535);
  if (!d) return false;
  port = static_cast<std::uint16_t>(d.value);
  return true;
}

// An address of the family in its usual text; only the characters that form can hold.
bool parseAddr(std::string_view s, bool v6, std::array<std::uint8_t, 16>& out) {
  // 45 characters is the longest IPv6 text, the form that ends in a dotted IPv4 address.
  if (s.empty() || s.size() > 45) return false;
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || c == '.' ||
              (v6 && (c == ':' || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
    if (!ok) return false;
  }
  // inet_pton needs a terminating NUL and s is only a view into the line, so it gets a copy. The
  // filter above has already refused NUL characters, so the C string cannot end early.
  std::string text(s);
  // For IPv4 inet_pton writes just four bytes; clearing the rest keeps the defaulted operator== of
  // ProxyAddress meaningful.
  out = {};
  return inet_pton(v6 ? AF_INET6 : AF_INET, text.c_str(), out.data()) == 1;
}

// Looks for the CRLF first and splits the line only once that is there, so fields are never judged
// on a partial line. A default ProxyParse means NeedMore.
ProxyParse parseV1(std::span<const std::uint8_t> data) {
  if (!prefixMatches(data, bytesOf(kV1Sig))) return invalid("no PROXY v1 signature");
  std::size_t limit = std::min(data.size(), kProxyV1Max);
  std::size_t end = 0;
  bool found = false;
  for (std::size_t i = 0; i < limit; ++i) {
    if (data[i] == '\n') return invalid("PROXY v1 line ends without CR");
    if (data[i] == '\r') {
      if (i + 1 >= data.size()) break;  // the LF may still come
      // The LF must be within the 107 bytes too, so the last place for a CR is index 105, with the
      // LF at 106.
      if (i + 1 >= kProxyV1Max || data[i + 1] != '\n') return invalid("PROXY v1 line has a stray CR");
      end = i;
      found = true;
      break;
    }
  }
  if (!found) {
    // At this size no CRLF was found where one is still allowed, so more bytes cannot help. Below
    // it the line may still be completed.
    if (data.size() >= kProxyV1Max) return invalid("PROXY v1 line longer than 107 bytes");
    return {};
  }
  // end is at least 6 here: the signature holds no CR, and prefixMatches would have refused one
  // inside it. The subtraction therefore cannot wrap.
  std::string_view line(reinterpret_cast<const char*>(data.data()) + kV1Sig.size(), end - kV1Sig.size());
  std::size_t length = end + 2;
  // UNKNOWN: the sender could not tell the ends; the rest of the line is to be ignored.
  if (line == "UNKNOWN" || line.starts_with("UNKNOWN ")) return done(length, {});

  // A good line has five fields; the sixth slot lets one extra piece be stored and then refused by
  // the count check. A doubled or trailing space yields an empty piece, which counts as a field.
  std::array<std::string_view, 6> field{};
  std::size_t count = 0;
  for (std::size_t start = 0;;) {
    std::size_t sp = line.find(' ', start);
    std::string_view piece = line.substr(start, sp == std::string_view::npos ? std::string_view::npos : sp - start);
    // Must come before the store below, or a seventh piece would be written past the array.
    if (count == field.size()) return invalid("PROXY v1 line has too many fields");
    field[count++] = piece;
    if (sp == std::string_view::npos) break;
    start = sp + 1;
  }
  bool v6 = field[0] == "TCP6";
  if (!v6 && field[0] != "TCP4") return invalid("PROXY v1 line names no known protocol");
  if (count != 5) return invalid("PROXY v1 line needs two addresses and two ports");
  ProxyAddress a;
  a.family = v6 ? ProxyAddress::Family::Inet6 : ProxyAddress::Family::Inet4;
  if (!parseAddr(field[1], v6, a.src) || !parseAddr(field[2], v6, a.dst))
    return invalid("PROXY v1 line has a malformed address");
  if (!parsePort(field[3], a.srcPort) || !parsePort(field[4], a.dstPort))
    return invalid("PROXY v1 line has a malformed port");
  return done(length, a);
}

// Network order, high byte first: 0x01 0x02 gives 258. The caller must have checked that two bytes
// are there.
std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

// Checks each fixed byte as soon as it has arrived, so a wrong version, command or family is
// refused without waiting for the rest. Addresses and TLVs are read only when the whole header is
// present.
ProxyParse parseV2(std::span<const std::uint8_t> data) {
  if (!prefixMatches(data, kV2Sig)) return invalid("no PROXY v2 signature");
  if (data.size() > 12) {
    std::uint8_t verCmd = data[12];
    if ((verCmd >> 4) != 0x2) return invalid("PROXY v2 header of an unknown version");
    if ((verCmd & 0x0F) > kCmdProxy) return invalid("PROXY v2 header with an unknown command");
  }
  if (data.size() > 13) {
    std::uint8_t famProto = data[13];
    if ((famProto >> 4) > kFamUnix || (famProto & 0x0F) > kProtoDgram)
      return invalid("PROXY v2 header with an unknown address family or protocol");
  }
  if (data.size() < kProxyV2Fixed) return {};
  std::size_t body = be16(data.data() + 14);
  // Tested before waiting for the body, so an oversized length is refused after 16 bytes. This
  // also keeps NeedMore within kProxyHeaderMax, 16 + 4096 = 4112 bytes.
  if (body > kProxyV2MaxBody) return invalid("PROXY v2 header longer than we accept");
  std::size_t length = kProxyV2Fixed + body;
  if (data.size() < length) return {};

  // LOCAL: the balancer's own connection (a health check); the socket's ends hold, the body is skipped.
  if ((data[12] & 0x0F) == kCmdLocal) return done(length, {});

  std::uint8_t family = data[13] >> 4, proto = data[13] & 0x0F;
  // UNIX and datagram addresses are not used, but their size is still needed to find where the
  // TLVs start. UNSPEC counts as no address bytes.
  std::size_t addrLen = family == kFamInet ? kLenInet : family == kFamInet6 ? kLenInet6 : family == kFamUnix ? kLenUnix : 0;
  // The fixed-offset reads of addresses and ports below rely on this check.
  if (body < addrLen) return invalid("PROXY v2 header too short for its addresses");
  const std::uint8_t* p = data.data() + kProxyV2Fixed;

  // The TLVs after the addresses: each must fit whole; their contents are not ours to act on.
  for (std::size_t off = addrLen; off < body;) {
    // off is below body here, so the subtraction cannot wrap, and this check makes the "- 3" below
    // hold too. With an IPv4 body of 19 bytes, off starts at 12 and 7 are left; a TLV of length 4
    // takes 3 + 4 and ends exactly at 19.
    if (body - off < 3) return invalid("PROXY v2 header ends inside a TLV");
    std::size_t tlvLen = be16(p + off + 1);
    if (body - off - 3 < tlvLen) return invalid("PROXY v2 TLV runs past the header");
    off += 3 + tlvLen;
  }

  ProxyAddress a;
  if (proto == kProtoStream && family == kFamInet) {
    a.family = ProxyAddress::Family::Inet4;
    std::memcpy(a.src.data(), p, 4);
    std::memcpy(a.dst.data(), p + 4, 4);
    a.srcPort = be16(p + 8);
    a.dstPort = be16(p + 10);
  } else if (proto == kProtoStream && family == kFamInet6) {
    a.family = ProxyAddress::Family::Inet6;
    std::memcpy(a.src.data(), p, 16);
    std::memcpy(a.dst.data(), p + 16, 16);
    a.srcPort = be16(p + 32);
    a.dstPort = be16(p + 34);
  }
  // UNSPEC, UNIX and datagram addresses name no TCP end: the socket's own ends hold.
  return done(length, a);
}

// High byte first, so 258 becomes 0x01 0x02. Bits above the sixteenth are dropped, so callers must
// keep v at 65535 or less.
void put16(std::string& out, std::size_t v) {
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
  out.push_back(static_cast<char>(v & 0xFF));
}

// The length counts the value alone, without the three bytes of type and length, as parseV2
// expects when it steps over a TLV.
void putTlv(std::string& out, std::uint8_t type, std::string_view value) {
  out.push_back(static_cast<char>(type));
  put16(out, value.size());
  out.append(value);
}

std::string_view cut(std::string_view s) { return s.substr(0, kTlvTextMax); }

std::string addrText(const std::array<std::uint8_t, 16>& a, bool v6) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (inet_ntop(v6 ? AF_INET6 : AF_INET, a.data(), buf, sizeof buf) == nullptr) return {};
  return buf;
}

// The size test must come first: a 4-byte span would otherwise be read past its end.
bool isMapped(std::span<const std::uint8_t> a) {
  static constexpr std::uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return a.size() == 16 && std::equal(a.begin(), a.begin() + 12, prefix);
}

// The end as 16 IPv6 bytes (a v4 end becomes v4-mapped) or as 4 IPv4 bytes.
void storeEnd(std::array<std::uint8_t, 16>& out, std::span<const std::uint8_t> a, bool asV6) {
  out = {};
  if (asV6 && a.size() == 4) {
    out[10] = out[11] = 0xFF;
    std::copy(a.begin(), a.end(), out.begin() + 12);
  } else if (!asV6 && a.size() == 16) {
    // The IPv4 address of a mapped end is its last four bytes.
    std::copy(a.begin() + 12, a.end(), out.begin());
  } else {
    std::copy(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(a.size(), 16)), out.begin());
  }
}

}  // namespace

ProxyParse ParseProxyHeader(std::span<const std::uint8_t> data, ProxyVersion accept) {
  // Nothing read yet means NeedMore; it also makes data[0] below valid.
  if (data.empty()) return {};
  switch (accept) {
    case ProxyVersion::V1:
      return parseV1(data);
    case ProxyVersion::V2:
      return parseV2(data);
    case ProxyVersion::Any:
      break;
  }
  if (data[0] == kV1Sig[0]) return parseV1(data);
  if (data[0] == kV2Sig[0]) return parseV2(data);
  return invalid("no PROXY header");
}

std::string WriteProxyV1(const ProxyAddress& a) {
  if (a.family == ProxyAddress::Family::None) return "PROXY UNKNOWN\r\n";
  bool v6 = a.family == ProxyAddress::Family::Inet6;
  std::string out = v6 ? "PROXY TCP6 " : "PROXY TCP4 ";
  out += addrText(a.src, v6);
  out += ' ';
  out += addrText(a.dst, v6);
  out += ' ';
  out += std::to_string(a.srcPort);
  out += ' ';
  out += std::to_string(a.dstPort);
  out += "\r\n";
  return out;
}

// The body is built first because its length goes into the fixed part before it.
std::string WriteProxyV2(const ProxyAddress& a, const ProxyTlsFacts* facts) {
  std::string body;
  // With family None this stays 0 and no address bytes follow, which parseV2 reads back as a
  // header that names no ends.
  std::uint8_t famProto = kFamUnspec << 4;
  if (a.family == ProxyAddress::Family::Inet4) {
    famProto = static_cast<std::uint8_t>((kFamInet << 4) | kProtoStream);
    body.append(reinterpret_cast<const char*>(a.src.data()), 4);
    body.append(reinterpret_cast<const char*>(a.dst.data()), 4);
    put16(body, a.srcPort);
    put16(body, a.dstPort);
  } else if (a.family == ProxyAddress::Family::Inet6) {
    famProto = static_cast<std::uint8_t>((kFamInet6 << 4) | kProtoStream);
    body.append(reinterpret_cast<const char*>(a.src.data()), 16);
    body.append(reinterpret_cast<const char*>(a.dst.data()), 16);
    put16(body, a.srcPort);
    put16(body, a.dstPort);
  }
  if (facts != nullptr && facts->tls) {
    if (!facts->alpn.empty()) putTlv(body, kTypeAlpn, cut(facts->alpn));
    if (!facts->serverName.empty()) putTlv(body, kTypeAuthority, cut(facts->serverName));
    // Collected apart from the body, since the outer TLV's length covers the client byte, the
    // verify value and all sub-TLVs and is written before them.
    std::string ssl;
    std::uint8_t client = kClientSsl | (facts->clientCert ? kClientCertConn : 0);
    ssl.push_back(static_cast<char>(client));
    // verify is 0 only for a certificate that was presented and verified.
    std::uint32_t verify = (facts->clientCert && facts->verified) ? 0 : 1;
    // Four bytes, high byte first: 1 goes out as 00 00 00 01.
    for (int shift = 24; shift >= 0; shift -= 8) ssl.push_back(static_cast<char>((verify >> shift) & 0xFF));
    if (!facts->version.empty()) putTlv(ssl, kSubVersion, cut(facts->version));
    if (!facts->commonName.empty()) putTlv(ssl, kSubCn, cut(facts->commonName));
    if (!facts->cipher.empty()) putTlv(ssl, kSubCipher, cut(facts->cipher));
    putTlv(body, kTypeSsl, ssl);
  }
  // The size is passed because the signature contains a zero byte, where a plain C string would
  // end.
  std::string out(reinterpret_cast<const char*>(kV2Sig.data()), kV2Sig.size());
  out.push_back(static_cast<char>(0x20 | kCmdProxy));
  out.push_back(static_cast<char>(famProto));
  // The cuts keep this well inside 16 bits. At most it is 36 address bytes, two text TLVs of 258
  // and an SSL TLV of 3 + 5 + 3 × 258 = 782, together 1334, which is also below kProxyV2MaxBody.
  put16(out, body.size());
  out += body;
  return out;
}

ProxyAddress ProxyAddressOf(bool srcV6, std::span<const std::uint8_t> src, std::uint16_t srcPort, bool dstV6,
                            std::span<const std::uint8_t> dst, std::uint16_t dstPort) {
  bool srcIs4 = !srcV6 || isMapped(src);
  bool dstIs4 = !dstV6 || isMapped(dst);
  bool asV6 = !(srcIs4 && dstIs4);
  ProxyAddress a;
  a.family = asV6 ? ProxyAddress::Family::Inet6 : ProxyAddress::Family::Inet4;
  storeEnd(a.src, src, asV6);
  storeEnd(a.dst, dst, asV6);
  a.srcPort = srcPort;
  a.dstPort = dstPort;
  return a;
}

std::string ProxySourceText(const ProxyAddress& a) {
  if (a.family == ProxyAddress::Family::None) return {};
  bool v6 = a.family == ProxyAddress::Family::Inet6;
  std::string host = addrText(a.src, v6);
  std::string port = std::to_string(a.srcPort);
  // The brackets keep the port's colon apart from those of the IPv6 address.
  return v6 ? "[" + host + "]:" + port : host + ":" + port;
}

}  // namespace veltrane
