// The pinning walk over PEM text: decoding block after block always moves forward and ends.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/pem.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (int guard = 0; guard <= 100000; ++guard) {
    std::string_view rest;
    auto block = veltrane::DecodePem(text, &rest);
    if (!block) return 0;
    if (rest.size() >= text.size()) std::abort();  // no progress would loop forever
    std::string_view unused;
    auto again = veltrane::DecodePem(veltrane::EncodePem(*block), &unused);
    if (!again || again->bytes != block->bytes || again->type != block->type) std::abort();
    text = rest;
  }
  std::abort();
}
