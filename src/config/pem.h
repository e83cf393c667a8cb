// PEM blocks: decoding the next block of a text and encoding a block.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veltrane {

struct PemBlock {
  std::string type;                                          // "CERTIFICATE", "RSA PRIVATE KEY", ...
  std::vector<std::pair<std::string, std::string>> headers;  // in order
  std::string bytes;                                         // the decoded contents
};

// Decodes the first PEM block of text, skipping any text before it; rest receives the
// text after the block (or the remaining text when no block can be decoded).
std::optional<PemBlock> DecodePem(std::string_view text, std::string_view* rest);

// The block as PEM text, lines of 64 base64 characters.
std::string EncodePem(const PemBlock& block);

}  // namespace veltrane
