// Custom TLS settings texts: the cipher-suite name table and the parser into TlsSettings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace veltrane {

// The TLS settings a custom text can write; an unset value keeps the side's default.
struct TlsSettings {
  std::optional<std::uint16_t> minVersion;
  std::optional<std::uint16_t> maxVersion;
  std::optional<std::vector<std::string>> nextProtos;
  std::optional<std::vector<std::uint16_t>> cipherSuites;  // TLS 1.0 to 1.2, IANA numbers
  std::optional<std::vector<std::uint16_t>> curves;        // TLS group identifiers
  bool sessionTicketsDisabled = false;
  bool dynamicRecordSizingDisabled = false;

  bool operator==(const TlsSettings&) const = default;
};

struct CipherSuiteName {
  std::string_view name;
  std::uint16_t id;
};
inline constexpr CipherSuiteName cipherSuiteNames[] = {
    {"rsa-rc4_128_sha", 0x0005},
    {"rsa-3des_ede_cbc_sha", 0x000A},
    {"rsa-aes_128_cbc_sha", 0x002F},
    {"rsa-aes_256_cbc_sha", 0x0035},
    {"rsa-aes_128_cbc_sha256", 0x003C},
    {"rsa-aes_128_gcm_sha256", 0x009C},
    {"rsa-aes_256_gcm_sha384", 0x009D},
    {"ecdhe_ecdsa-rc4_128_sha", 0xC007},
    {"ecdhe_ecdsa-aes_128_cbc_sha", 0xC009},
    {"ecdhe_ecdsa-aes_256_cbc_sha", 0xC00A},
    {"ecdhe_rsa-rc4_128_sha", 0xC011},
    {"ecdhe_rsa-3des_ede_cbc_sha", 0xC012},
    {"ecdhe_rsa-aes_128_cbc_sha", 0xC013},
    {"ecdhe_rsa-aes_256_cbc_sha", 0xC014},
    {"ecdhe_ecdsa-aes_128_cbc_sha256", 0xC023},
    {"ecdhe_rsa-aes_128_cbc_sha256", 0xC027},
    {"ecdhe_rsa-aes_128_gcm_sha256", 0xC02F},
    {"ecdhe_ecdsa-aes_128_gcm_sha256", 0xC02B},
    {"ecdhe_rsa-aes_256_gcm_sha384", 0xC030},
    {"ecdhe_ecdsa-aes_256_gcm_sha384", 0xC02C},
    {"ecdhe_rsa-chacha20_poly1305_sha256", 0xCCA8},
    {"ecdhe_ecdsa-chacha20_poly1305_sha256", 0xCCA9},
};
static_assert(std::size(cipherSuiteNames) == 22);

// Protocol version names of the minVersion and maxVersion keys, matched in lower case.
struct ProtocolVersionName {
  std::string_view name;
  std::uint16_t version;
};
inline constexpr ProtocolVersionName protocolVersionNames[] = {
    {"ssl3.0", 0x0300}, {"tls1.0", 0x0301}, {"tls1.1", 0x0302}, {"tls1.2", 0x0303}, {"tls1.3", 0x0304},
};

// Curve names of the curvePreferences key, matched in lower case, with their TLS group ids
// and OpenSSL's short names of their objects.
struct CurveName {
  std::string_view name;
  std::uint16_t group;
  std::string_view openssl;
};
inline constexpr CurveName curveNames[] = {
    {"p256", 23, "prime256v1"},
    {"p384", 24, "secp384r1"},
    {"p521", 25, "secp521r1"},
    {"x25519", 29, "X25519"},
};

// Applies the items of custom in order; on the first bad item returns its error, the
// items before it staying applied.
Error applyCustom(std::string_view custom, TlsSettings& into);

}  // namespace veltrane
