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

// Appends the bytes of standard base64 with padding to out; blanks, tabs, carriage returns
// and line feeds are ignored anywhere. Returns false on any other byte, a misplaced "=" or
// an incomplete group (out may then hold part of the bytes).
bool DecodeBase64(std::string_view in, std::string& out);

}  // namespace veltrane
