// Trimming, case, UTF-8, hex and decimal helpers, splitting, and the wiping of secrets.
#include "base/text.h"

#include <string.h>
#include <strings.h>  // explicit_bzero on the BSDs

#include <cstdint>

namespace veltrane {
namespace {

// The range from tab to carriage return also takes in newline, vertical tab and form feed.
bool isAsciiSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool isUnicodeSpace(std::uint32_t cp) {
  return cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
         cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// Length of a white-space character starting at s[i], or 0. Read by its shape alone, so
// that an overlong form of a space is trimmed as the space.
std::size_t spaceAt(std::string_view s, std::size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return isAsciiSpace(b) ? 1 : 0;
  std::uint32_t cp = 0;
  // The bytes C2 A0 decode to 0xA0, a no-break space, and give 2. A stray continuation byte or a
  // cut-off sequence gives 0 and so ends the trimming.
  std::size_t n = DecodeUtf8(s, i, cp, Utf8Check::Shape);
  return n >= 2 && isUnicodeSpace(cp) ? n : 0;
}

// Length of a white-space character ending at s[end-1], or 0.
std::size_t spaceBefore(std::string_view s, std::size_t end) {
  // Tries ever longer endings, and the length must match so that the character ends exactly at
  // end. For E2 80 83 (U+2003) the tries at 83 and at 80 83 fail on a continuation byte, and the
  // third gives 3. Three bytes are enough for the normal encoding of every code point in
  // isUnicodeSpace.
  for (std::size_t n = 1; n <= 3 && n <= end; ++n) {
    if (spaceAt(s, end - n) == n) return n;
  }
  return 0;
}

}  // namespace

std::string_view TrimLeftSpace(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t n = spaceAt(s, i);
    if (n == 0) break;
    i += n;
  }
  return s.substr(i);
}

std::string_view TrimRightSpace(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    std::size_t n = spaceBefore(s, end);
    if (n == 0) break;
    end -= n;
  }
  return s.substr(0, end);
}

std::string_view TrimSpace(std::string_view s) { return TrimRightSpace(TrimLeftSpace(s)); }

std::string_view TrimLeft(std::string_view s, std::string_view set) {
  std::size_t i = s.find_first_not_of(set);
  // npos means that s is empty or made up of characters from set, so nothing is left.
  return i == std::string_view::npos ? std::string_view{} : s.substr(i);
}

std::string_view TrimRight(std::string_view s, std::string_view set) {
  std::size_t i = s.find_last_not_of(set);
  return i == std::string_view::npos ? std::string_view{} : s.substr(0, i + 1);
}

std::string_view Trim(std::string_view s, std::string_view set) { return TrimRight(TrimLeft(s, set), set); }

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerAscii(c);
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // Folding ASCII letters never changes the length, so texts of different sizes cannot match.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

std::string LowerFirstLetter(std::string text) {
  // A capital followed by another is taken as an abbreviation and kept: "Terminated" becomes
  // "terminated", while "CPU limit" stays. The bounds check lets empty and one-letter texts
  // through.
  auto upper = [&](std::size_t i) { return i < text.size() && text[i] >= 'A' && text[i] <= 'Z'; };
  if (upper(0) && !upper(1)) text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

char HexDigit(unsigned v, bool upper) {
  static constexpr char kDigits[] = "0123456789abcdef0123456789ABCDEF";
  // The mask keeps the index within the table for any v; upper moves it to the second half.
  return kDigits[(v & 0xF) + (upper ? 16 : 0)];
}

void AppendHexByte(std::string& out, unsigned char b, bool upper) {
  out.push_back(HexDigit(b >> 4, upper));
  out.push_back(HexDigit(b & 0xF, upper));
}

std::size_t DecodeUtf8(std::string_view s, std::size_t i, std::uint32_t& cp, Utf8Check check) {
  auto b = static_cast<unsigned char>(s[i]);
  // The leading bits give the length: 110 two bytes, 1110 three, 11110 four. A continuation byte
  // or any other lead gives 0. The caller must pass an i below s.size(), as s[i] is read
  // unchecked.
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  std::uint32_t v = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    v = (v << 6) | (c & 0x3F);
  }
  if (check == Utf8Check::Strict) {
    // Indexed by length, the smallest value that needs that many bytes. C1 81 decodes to 0x41,
    // below 0x80, and is refused as overlong; surrogates and values above 0x10FFFF are refused as
    // well. cp is left untouched on every failure.
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (v < kMin[n] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  }
  cp = v;
  return n;
}

void AppendUtf8(std::string& out, std::uint32_t cp) {
  // What UTF-8 cannot carry becomes the replacement character, so the bytes appended are always
  // well formed.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    // U+00E9 gives C3 A9: the top bits 3 go into the lead byte, the low six bits 0x29 into the
    // continuation byte.
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// An empty text or a non-digit returns d with the status it was constructed with. Reading stops at
// the first overflow, so "999x" with max 100 reports Range and the "x" is never seen.
Decimal ParseDecimal(std::string_view digits, std::uint64_t max) {
  Decimal d;
  if (digits.empty()) return d;
  std::uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return d;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so v cannot wrap even when max is the largest 64-bit value; the
    // first half keeps max - digit from going below zero. With max 255 and v 25, digit 5 passes
    // (250 / 10 = 25) but digit 6 does not (249 / 10 = 24).
    if (digit > max || v > (max - digit) / 10) {
      d.status = Decimal::Status::Range;
      return d;
    }
    v = v * 10 + digit;
  }
  d.value = v;
  d.status = Decimal::Status::Ok;
  return d;
}

// A negative n splits at every sep; a positive n gives at most n parts, the last holding the rest:
// "a:b:c" with n 2 gives "a" and "b:c". There is always at least one part, even for an empty s.
// sep must not be empty, and the parts are views that live only as long as the text behind s.
std::vector<std::string_view> Split(std::string_view s, std::string_view sep, int n) {
  std::vector<std::string_view> out;
  while (n < 0 || static_cast<int>(out.size()) + 1 < n) {
    std::size_t hit = s.find(sep);
    if (hit == std::string_view::npos) break;
    out.push_back(s.substr(0, hit));
    s.remove_prefix(hit + sep.size());
  }
  out.push_back(s);
  return out;
}

void WipeSecret(char* data, std::size_t size) {
  // Unlike a plain memset, explicit_bzero is not optimised away when the buffer is not read again.
  if (size > 0) ::explicit_bzero(data, size);
}

void WipeSecret(std::string& secret) { WipeSecret(secret.data(), secret.size()); }

// substr shortens itself to a short s, which then simply compares unequal.
bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool EndsWith(std::string_view s, std::string_view suffix) {
  // The size test must come first, or the subtraction would wrap and substr would throw.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::size_t PlainAsciiRun(std::string_view v) {
  std::size_t run = 0;
  while (run < v.size()) {
    auto c = static_cast<unsigned char>(v[run]);
    // Bytes from 0x80 up also end the run, since they need the UTF-8 check in AppendJsonString.
    if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') break;
    ++run;
  }
  return run;
}

// Escapes what JSON requires and nothing more, plus DEL, which a terminal would act on.
void AppendJsonString(std::string& out, std::string_view v) {
  out += '"';
  while (!v.empty()) {
    // A run of characters that stand as they are goes in at once (the connection log writes
    // several texts on every line).
    std::size_t run = PlainAsciiRun(v);
    if (run > 0) {
      out.append(v.substr(0, run));
      v.remove_prefix(run);
      continue;
    }
    auto c = static_cast<unsigned char>(v[0]);
    std::uint32_t cp = 0;
    // Strict, so that overlong forms and surrogates do not reach the output.
    std::size_t n = DecodeUtf8(v, 0, cp, Utf8Check::Strict);
    if (n == 0) {
      out += "\\ufffd";
      // Skips just the one bad byte, so the loop moves on and decoding resumes at the next; two
      // bad bytes in a row give two replacements.
      n = 1;
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\u00";
      AppendHexByte(out, c);
    } else {
      out.append(v.substr(0, n));
    }
    v.remove_prefix(n);
  }
  out += '"';
}

}  // namespace veltrane
