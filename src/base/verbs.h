// Our small formatter for the verbs the system's messages use: %s %d %v %q %c, %+v and %%.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace veltrane {

// One argument of a format: a text or an integer.
struct Arg {
  enum class Kind { Text, Int };
  Kind kind;
  std::string text;
  std::int64_t num = 0;

  Arg(std::string_view s) : kind(Kind::Text), text(s) {}                  // NOLINT(google-explicit-constructor)
  Arg(const std::string& s) : kind(Kind::Text), text(s) {}                // NOLINT(google-explicit-constructor)
  Arg(const char* s) : kind(Kind::Text), text(s) {}                       // NOLINT(google-explicit-constructor)
  Arg(int n) : kind(Kind::Int), num(n) {}                                 // NOLINT(google-explicit-constructor)
  Arg(long n) : kind(Kind::Int), num(n) {}                                // NOLINT(google-explicit-constructor)
  Arg(long long n) : kind(Kind::Int), num(n) {}                           // NOLINT(google-explicit-constructor)
  Arg(unsigned n) : kind(Kind::Int), num(n) {}                            // NOLINT(google-explicit-constructor)
  Arg(unsigned long n) : kind(Kind::Int), num(static_cast<std::int64_t>(n)) {}       // NOLINT
  Arg(unsigned long long n) : kind(Kind::Int), num(static_cast<std::int64_t>(n)) {}  // NOLINT
};

using Args = std::initializer_list<Arg>;

// Fills format with args. %s and %v print a text or a decimal integer, %d a decimal integer,
// %q a text in double quotes with its special characters escaped, %c the UTF-8 form of a
// character code, %+v as %v, %% a percent sign. A verb without an argument prints
// "%!v(MISSING)" (with its own letter); arguments left over are appended as "%!(EXTRA ...)".
// Only formats written in the program are passed here: runtime text travels as an argument.
std::string Format(std::string_view format, Args args);

// The double-quoted, escaped form of a text, as %q prints it: controls, bytes that are not
// UTF-8 and the characters a terminal does not show (space separators other than the
// space, format characters such as U+200B, U+200E, U+FEFF) are escaped.
std::string Quote(std::string_view text);
// The same, appended to out.
void AppendQuoted(std::string& out, std::string_view text);

}  // namespace veltrane
