// Custom TLS settings texts: any text parses or fails cleanly.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tunnel/custom_settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  veltrane::TlsSettings s;
  (void)veltrane::applyCustom(std::string_view(reinterpret_cast<const char*>(data), size), s);
  return 0;
}
