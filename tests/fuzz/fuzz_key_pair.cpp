// Certificate-and-key pairs from hostile PEM texts: the input is split into a certificate
// text, a key text and a pass phrase at the first two NUL bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/key_pair.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view all(reinterpret_cast<const char*>(data), size);
  std::size_t a = all.find('\0');
  std::string_view cert = all.substr(0, a);
  std::string_view rest = a == std::string_view::npos ? std::string_view{} : all.substr(a + 1);
  std::size_t b = rest.find('\0');
  std::string_view key = rest.substr(0, b);
  std::string_view pass = b == std::string_view::npos ? std::string_view{} : rest.substr(b + 1);
  (void)veltrane::X509KeyPair(cert, key, pass);
  return 0;
}
