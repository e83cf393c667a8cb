// The PROXY header a balancer puts before a connection's first byte: reading v1/v2 and writing them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace veltrane {

// Which header versions a listener takes.
enum class ProxyVersion : std::uint8_t { V1, V2, Any };

// The connection's two ends as the header names them; family None when it names none
// (a LOCAL command, an UNKNOWN or UNSPEC/UNIX/datagram address): the socket's own ends hold then.
struct ProxyAddress {
  enum class Family : std::uint8_t { None, Inet4, Inet6 };
  Family family = Family::None;
  std::array<std::uint8_t, 16> src{};  // 4 bytes used for Inet4, network order
  std::array<std::uint8_t, 16> dst{};
  std::uint16_t srcPort = 0;  // host order
  std::uint16_t dstPort = 0;
  bool operator==(const ProxyAddress&) const = default;
};

// The longest v1 line, its CRLF included; the v2 fixed part; the most v2 address+TLV bytes we take.
inline constexpr std::size_t kProxyV1Max = 107;
inline constexpr std::size_t kProxyV2Fixed = 16;
inline constexpr std::size_t kProxyV2MaxBody = 4096;
inline constexpr std::size_t kProxyHeaderMax = kProxyV2Fixed + kProxyV2MaxBody;

struct ProxyParse {
  enum class State : std::uint8_t { NeedMore, Done, Invalid };
  State state = State::NeedMore;
  std::size_t length = 0;  // the header's bytes when Done; the connection's own data starts after them
  ProxyAddress address;
  std::string error;  // why the bytes are no header, when Invalid
};

// Reads a header from the first bytes of a connection. NeedMore: every byte so far can still start a
// valid header and more are needed (never beyond kProxyHeaderMax). Reads nothing past the header.
ProxyParse ParseProxyHeader(std::span<const std::uint8_t> data, ProxyVersion accept);

// What the listen side's TLS handshake settled, carried in a v2 header.
struct ProxyTlsFacts {
  bool tls = false;          // the client side spoke TLS at all
  bool clientCert = false;   // the client presented a certificate on this connection
  bool verified = false;     // ... and it verified
  std::string version;       // "TLSv1.3"
  std::string cipher;        // "TLS_AES_128_GCM_SHA256"
  std::string serverName;    // the SNI, "" when none
  std::string alpn;          // the protocol chosen, "" when none
  std::string commonName;    // the client certificate's subject CN, "" when none
};

// A v1 line for the address ("PROXY UNKNOWN\r\n" when it names none).
std::string WriteProxyV1(const ProxyAddress& address);

// A v2 header (PROXY command) for the address, with the TLS facts as TLVs when facts->tls.
// Texts longer than a TLV can hold are cut at 255 bytes (SNI and ALPN cannot be longer anyway).
std::string WriteProxyV2(const ProxyAddress& address, const ProxyTlsFacts* facts);

// The address from two socket ends; v4-mapped IPv6 ends become IPv4 when both are, and a mixed
// pair is written as IPv6 (the header has one family for both ends).
ProxyAddress ProxyAddressOf(bool srcV6, std::span<const std::uint8_t> src, std::uint16_t srcPort, bool dstV6,
                            std::span<const std::uint8_t> dst, std::uint16_t dstPort);

// "1.2.3.4:5" or "[::1]:5" for the source end; "" when the address names none.
std::string ProxySourceText(const ProxyAddress& address);

}  // namespace veltrane
