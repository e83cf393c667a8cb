// PEM block decoding and encoding.
#include "config/pem.h"

namespace veltrane {

std::optional<PemBlock> DecodePem(std::string_view text, std::string_view* rest) {
  if (rest) *rest = text;
  return std::nullopt;
}
std::string EncodePem(const PemBlock&) { return {}; }

}  // namespace veltrane
