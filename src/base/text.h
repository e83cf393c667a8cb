// Small text helpers: trimming (ASCII and the Unicode white-space set), case, hex digits, splitting, wiping secrets.
#pragma once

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

// ASCII lower case.
std::string ToLower(std::string_view s);

// text with its first letter lower-cased, unless the first word is an acronym ("No such
// file" gives "no such file", "CPU time limit exceeded" stays), as the system's messages
// are quoted inside our own.
std::string LowerFirstLetter(std::string text);

// The value of a hexadecimal digit (either letter case), or -1 for any other byte.
int HexDigitValue(char c);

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
