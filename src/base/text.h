// Small text helpers: trimming (ASCII and the Unicode white-space set), case, UTF-8, hex and
// decimal digits, splitting, wiping secrets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane {

// Removes white space at both ends: blank, \t \n \v \f \r and the Unicode white-space
// characters (U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view TrimSpace(std::string_view s);
std::string_view TrimLeftSpace(std::string_view s);
std::string_view TrimRightSpace(std::string_view s);

// Removes every byte found in set from the ends of s.
std::string_view Trim(std::string_view s, std::string_view set);
std::string_view TrimLeft(std::string_view s, std::string_view set);
std::string_view TrimRight(std::string_view s, std::string_view set);

// ASCII lower case, of one byte and of a text; other bytes stay.
constexpr char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string ToLower(std::string_view s);

// Whether the texts are equal under ASCII lower case.
bool EqualFold(std::string_view a, std::string_view b);

// text with its first letter lower-cased, unless the first word is an acronym ("No such
// file" gives "no such file", "CPU time limit exceeded" stays), as the system's messages
// are quoted inside our own.
std::string LowerFirstLetter(std::string text);

// The value of a hexadecimal digit (either letter case), or -1 for any other byte.
int HexDigitValue(char c);

// The hexadecimal digit of v (0 to 15), in lower or upper case.
char HexDigit(unsigned v, bool upper = false);

// Appends the two hexadecimal digits of a byte.
void AppendHexByte(std::string& out, unsigned char b, bool upper = false);

// The length of the run at the start of v of printable ASCII other than the quote and the
// backslash: what both the display's quoting and a JSON string leave as it is.
std::size_t PlainAsciiRun(std::string_view v);

// Appends v as a JSON string: the quote, the backslash and control characters escaped, and a
// byte that is not part of well-formed UTF-8 (a client's server name, a name from the
// configuration) replaced by U+FFFD, so that the document is valid JSON in UTF-8.
void AppendJsonString(std::string& out, std::string_view v);

// How strictly DecodeUtf8 reads: Strict takes only well-formed UTF-8 (no overlong form, no
// surrogate, nothing beyond U+10FFFF); Shape takes any lead byte with the right number of
// continuation bytes.
enum class Utf8Check { Strict, Shape };

// Decodes the UTF-8 sequence at s[i] into cp: its length (1 to 4), or 0 when it is not one.
std::size_t DecodeUtf8(std::string_view s, std::size_t i, std::uint32_t& cp, Utf8Check check);

// Appends the UTF-8 form of cp; a surrogate or a value beyond U+10FFFF becomes U+FFFD.
void AppendUtf8(std::string& out, std::uint32_t cp);

// Unsigned decimal digits and nothing else (no sign, no blank), read up to a largest value.
// A byte that is not a digit is a syntax error, a value beyond max a range error, whichever
// comes first from the left.
struct Decimal {
  enum class Status { Ok, Syntax, Range };
  std::uint64_t value = 0;
  Status status = Status::Syntax;
  explicit operator bool() const { return status == Status::Ok; }
};
Decimal ParseDecimal(std::string_view digits, std::uint64_t max);

// Splits at every occurrence of sep (sep not empty); n > 0 limits the pieces, the last
// holding the rest. An empty s gives one empty piece.
std::vector<std::string_view> Split(std::string_view s, std::string_view sep, int n = -1);

// Overwrites the bytes with zeros in a way the compiler may not leave out, for buffers
// that held a pass phrase or a key; the length stays.
void WipeSecret(char* data, std::size_t size);
void WipeSecret(std::string& secret);

bool StartsWith(std::string_view s, std::string_view prefix);
bool EndsWith(std::string_view s, std::string_view suffix);

}  // namespace veltrane
