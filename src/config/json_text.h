// A strict JSON reader over text: the syntax check of a whole document, and the cursor that
// the record decoder reads it with. Every position is a byte offset into the text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace veltrane {

// Arrays and objects nested deeper than this are refused: far beyond any configuration,
// and well within the stack of the recursive check.
inline constexpr int kMaxJsonDepth = 1000;

// A syntax error: where it is and what is wrong, in plain words.
struct JsonSyntaxError {
  std::size_t offset = 0;
  std::string what;
};

// Checks that text holds exactly one JSON value with only white space (blank, tab, line
// feed, carriage return) around it. A byte-order mark is not white space, and neither is a
// NUL. Strings may hold any byte from 0x80 on, well-formed UTF-8 or not: texts are byte
// strings. Returns the first error, or nothing.
std::optional<JsonSyntaxError> CheckJson(std::string_view text);

enum class JsonKind { Null, Boolean, Number, String, Array, Object };

// Reads the values of a text that CheckJson accepted, front to back. On other text its
// results are unspecified, but it never reads outside the text.
class JsonCursor {
 public:
  explicit JsonCursor(std::string_view text) : text_(text) { blanks(); }

  // The offset of the next token, white space skipped.
  std::size_t offset() const { return at_; }
  // The kind of the value that starts at the offset.
  JsonKind peek() const;

  bool boolean();
  // The string's bytes with its escapes resolved.
  std::string string();
  // The number as written.
  std::string_view number();
  // Passes over one value of any kind.
  void skip();

  // Past the "[" or "{" of an array or object.
  void enter();
  // Whether another element or member follows; passes the "," before it, or the closing
  // bracket when none does. Call it before each element, the first one too.
  bool more();
  // A member's key, and the colon after it.
  std::string key();

 private:
  void blanks();

  std::string_view text_;
  std::size_t at_ = 0;
  bool first_ = true;  // the next more() is the first in its array or object
};

}  // namespace veltrane
