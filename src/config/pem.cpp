// PEM block decoding and encoding, with our own base64 codec so that this file stays free of
// any library and can be fuzzed alone.
#include "config/pem.h"

#include <array>
#include <cstdint>

#include "base/text.h"

namespace veltrane {
namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> makeDecodeTable() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kDecode = makeDecodeTable();

// One line of text without its line feed and without blanks, tabs and carriage returns at
// its end; next receives the text after the line feed (empty when there is none).
std::string_view getLine(std::string_view text, std::string_view* next) {
  std::size_t nl = text.find('\n');
  std::string_view line = text.substr(0, nl);
  *next = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
  return TrimRight(line, " \t\r");
}

// Standard base64 with padding; blanks, tabs, carriage returns and line feeds are ignored
// anywhere. Returns false on any other byte, a misplaced "=" or an incomplete group.
bool decodeBase64(std::string_view in, std::string& out) {
  std::uint32_t acc = 0;
  int have = 0;     // sextets in the current group
  int padding = 0;  // "=" seen in the current group
  bool ended = false;
  for (char ch : in) {
    if (ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n') continue;
    if (ended) return false;  // nothing may follow a padded group
    if (ch == '=') {
      if (have < 2) return false;
      ++padding;
      ++have;
      acc <<= 6;
    } else {
      if (padding > 0) return false;
      std::int8_t v = kDecode[static_cast<unsigned char>(ch)];
      if (v < 0) return false;
      acc = (acc << 6) | static_cast<std::uint32_t>(v);
      ++have;
    }
    if (have == 4) {
      out.push_back(static_cast<char>((acc >> 16) & 0xFF));
      if (padding < 2) out.push_back(static_cast<char>((acc >> 8) & 0xFF));
      if (padding < 1) out.push_back(static_cast<char>(acc & 0xFF));
      ended = padding > 0;
      acc = 0;
      have = 0;
      padding = 0;
    }
  }
  return have == 0;
}

void encodeBase64(std::string_view in, std::string& out) {
  std::size_t i = 0;
  std::size_t column = 0;
  auto put = [&](char c) {
    out.push_back(c);
    if (++column == 64) {
      out.push_back('\n');
      column = 0;
    }
  };
  for (; i + 3 <= in.size(); i += 3) {
    std::uint32_t v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                      static_cast<unsigned char>(in[i + 2]);
    put(kAlphabet[(v >> 18) & 63]);
    put(kAlphabet[(v >> 12) & 63]);
    put(kAlphabet[(v >> 6) & 63]);
    put(kAlphabet[v & 63]);
  }
  std::size_t left = in.size() - i;
  if (left > 0) {
    std::uint32_t v = static_cast<unsigned char>(in[i]) << 16;
    if (left == 2) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    put(kAlphabet[(v >> 18) & 63]);
    put(kAlphabet[(v >> 12) & 63]);
    put(left == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    put('=');
  }
  if (column != 0) out.push_back('\n');
}

// Tries to decode a block whose BEGIN marker ends right before afterBegin. On success the
// block is returned and rest receives the text after its END line.
std::optional<PemBlock> decodeAt(std::string_view afterBegin, std::string_view* rest) {
  std::string_view body;
  std::string_view typeLine = getLine(afterBegin, &body);
  if (!EndsWith(typeLine, kDashes)) return std::nullopt;
  PemBlock block;
  block.type = std::string(typeLine.substr(0, typeLine.size() - kDashes.size()));

  // Header lines "Name: value" come first; the first line without a colon ends them (the
  // empty line that separates them from the contents is white space to the decoder).
  while (true) {
    if (body.empty()) return std::nullopt;
    std::string_view next;
    std::string_view line = getLine(body, &next);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) break;
    block.headers.emplace_back(std::string(TrimSpace(line.substr(0, colon))),
                               std::string(TrimSpace(line.substr(colon + 1))));
    body = next;
  }

  // Without headers the END line may follow the BEGIN line directly (an empty block).
  std::size_t endAt = 0;
  std::size_t trailerAt = 0;
  if (block.headers.empty() && StartsWith(body, kEnd)) {
    trailerAt = kEnd.size();
  } else {
    constexpr std::string_view kEndLine = "\n-----END ";
    endAt = body.find(kEndLine);
    if (endAt == std::string_view::npos) return std::nullopt;
    trailerAt = endAt + kEndLine.size();
  }
  std::string_view trailer = body.substr(trailerAt);
  std::size_t trailerLen = block.type.size() + kDashes.size();
  if (trailer.size() < trailerLen) return std::nullopt;
  std::string_view afterTrailer = trailer.substr(trailerLen);
  trailer = trailer.substr(0, trailerLen);
  if (!StartsWith(trailer, block.type) || !EndsWith(trailer, kDashes)) return std::nullopt;
  std::string_view after;
  if (!getLine(afterTrailer, &after).empty()) return std::nullopt;  // more on the END line

  if (!decodeBase64(body.substr(0, endAt), block.bytes)) return std::nullopt;
  *rest = after;
  return block;
}

}  // namespace

bool DecodeBase64(std::string_view in, std::string& out) { return decodeBase64(in, out); }

std::optional<PemBlock> DecodePem(std::string_view text, std::string_view* rest) {
  std::string_view unused;
  if (rest == nullptr) rest = &unused;
  *rest = text;
  std::string_view scan = text;
  while (true) {
    // A BEGIN marker counts at the very start of the text or at the start of a line.
    std::string_view afterBegin;
    if (StartsWith(scan, kBegin)) {
      afterBegin = scan.substr(kBegin.size());
    } else {
      std::size_t at = scan.find("\n-----BEGIN ");
      if (at == std::string_view::npos) return std::nullopt;
      afterBegin = scan.substr(at + 1 + kBegin.size());
    }
    if (auto block = decodeAt(afterBegin, rest)) return block;
    // A malformed block: search again after its BEGIN marker.
    *rest = text;
    scan = afterBegin;
  }
}

std::string EncodePem(const PemBlock& block) {
  std::string out;
  out.reserve(block.bytes.size() * 4 / 3 + block.type.size() * 2 + 64);
  out.append(kBegin).append(block.type).append(kDashes).push_back('\n');
  if (!block.headers.empty()) {
    // "Proc-Type" must come first for readers of the legacy encrypted form.
    for (const auto& [name, value] : block.headers) {
      if (name == "Proc-Type") out.append(name).append(": ").append(value).push_back('\n');
    }
    for (const auto& [name, value] : block.headers) {
      if (name != "Proc-Type") out.append(name).append(": ").append(value).push_back('\n');
    }
    out.push_back('\n');
  }
  encodeBase64(block.bytes, out);
  out.append(kEnd).append(block.type).append(kDashes).push_back('\n');
  return out;
}

}  // namespace veltrane
