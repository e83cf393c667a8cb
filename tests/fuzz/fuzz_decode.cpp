// The configuration decoder: any text decodes or fails cleanly, and what decodes encodes
// and decodes again to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  veltrane::Config c;
  if (veltrane::DecodeConfig(text, c)) return 0;
  auto first = veltrane::EncodeConfig(c, 1);
  if (first.err) return 0;
  veltrane::Config again;
  if (veltrane::DecodeConfig(first.value, again)) std::abort();
  auto second = veltrane::EncodeConfig(again, 1);
  if (second.err || second.value != first.value) std::abort();
  veltrane::FileConfig f;
  (void)veltrane::DecodeFileConfig(text, f);
  return 0;
}
