// The strict JSON reader: the syntax check with errors in plain words, and the cursor.
#include "config/json_text.h"

#include <cstdint>

#include "base/text.h"

namespace veltrane {
namespace {

// Checks a whole text for strict JSON in one pass, then lets a cursor walk the same text and
// extract its values. Both halves share the string and number scanners, which take a position,
// move it past what they read and return an error if there is one. The checker descends
// recursively and stops at the first error. The cursor drops scanner errors, so its results mean
// something only after the check has passed. Its reading methods end on the next token, with white
// space already skipped.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The thing at offset i, as an error names it.
std::string describe(std::string_view t, std::size_t i) {
  // Tested first because callers pass the offset where the text ran out; the lines below index the
  // byte.
  if (i >= t.size()) return "end of the text";
  if (t.substr(i, kByteOrderMark.size()) == kByteOrderMark) return "byte-order mark (U+FEFF)";
  auto c = static_cast<unsigned char>(t[i]);
  // Blanks, control bytes and bytes from 0x7F on would be unreadable between quotes, so they are
  // shown in hexadecimal: a blank becomes "byte 0x20".
  if (c > 0x20 && c < 0x7F) return std::string("'") + static_cast<char>(c) + "'";
  std::string text = "byte 0x";
  AppendHexByte(text, c, true);
  return text;
}

// The four hexadecimal digits at t[i], or -1.
long hex4(std::string_view t, std::size_t i) {
  if (i + 4 > t.size()) return -1;
  long v = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    int h = HexDigitValue(t[i + k]);
    if (h < 0) return -1;
    // Each digit moves the earlier ones up four bits: "20AC" gives 0x2, 0x20, 0x20A, then 0x20AC.
    v = (v << 4) | h;
  }
  return v;
}

std::string hexEscape(long v) {
  std::string s = "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) s += HexDigit(static_cast<unsigned>(v >> shift), true);
  return s;
}

// Reads the string whose opening quote is at t[i]; i ends past the closing quote. out may be
// null (check only). Returns the error, if any.
std::optional<JsonSyntaxError> scanString(std::string_view t, std::size_t& i, std::string* out) {
  // The opening quote's offset is kept because an unclosed string is reported there, not at the
  // end of the text where it is noticed.
  const std::size_t open = i++;
  for (;;) {
    if (i >= t.size()) return JsonSyntaxError{open, "a string that is not closed before the end of the text"};
    auto c = static_cast<unsigned char>(t[i]);
    if (c == '"') {
      ++i;
      return std::nullopt;
    }
    if (c < 0x20) {
      std::string text = "unescaped control character 0x";
      AppendHexByte(text, c, true);
      return JsonSyntaxError{i, text + " in a string"};
    }
    if (c != '\\') {
      // Runs of ordinary bytes are copied at once.
      std::size_t end = i + 1;
      while (end < t.size()) {
        auto d = static_cast<unsigned char>(t[end]);
        if (d == '"' || d == '\\' || d < 0x20) break;
        ++end;
      }
      if (out != nullptr) out->append(t.substr(i, end - i));
      i = end;
      continue;
    }
    const std::size_t escape = i;
    if (i + 1 >= t.size()) return JsonSyntaxError{open, "a string that is not closed before the end of the text"};
    char e = t[i + 1];
    i += 2;
    char simple = 0;
    switch (e) {
      case '"': simple = '"'; break;
      case '\\': simple = '\\'; break;
      case '/': simple = '/'; break;
      case 'b': simple = '\b'; break;
      case 'f': simple = '\f'; break;
      case 'n': simple = '\n'; break;
      case 'r': simple = '\r'; break;
      case 't': simple = '\t'; break;
      case 'u': break;
      default:
        return JsonSyntaxError{escape, "invalid escape '\\" + std::string(1, e) + "' in a string" +
                                           (static_cast<unsigned char>(e) > 0x20 && static_cast<unsigned char>(e) < 0x7F
                                                ? ""
                                                : " (" + describe(t, escape + 1) + ")")};
    }
    // Only 'u' gets past this with simple still 0; unknown escapes have already returned.
    if (simple != 0) {
      if (out != nullptr) *out += simple;
      continue;
    }
    long cp = hex4(t, i);
    if (cp < 0) return JsonSyntaxError{escape, "a \\u escape without four hexadecimal digits in a string"};
    i += 4;
    // A low surrogate seen here stands alone, since a valid pair is consumed whole by the high
    // surrogate's branch below.
    if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return JsonSyntaxError{escape, "a low surrogate " + hexEscape(cp) + " without a high one before it in a string"};
    }
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      // A missing second escape and one with bad digits both give -1, which falls below 0xDC00 and
      // so shares the error for a wrong low half.
      long low = i + 1 < t.size() && t[i] == '\\' && t[i + 1] == 'u' ? hex4(t, i + 2) : -1;
      if (low < 0xDC00 || low > 0xDFFF) {
        return JsonSyntaxError{escape, "a high surrogate " + hexEscape(cp) + " without a low one after it in a string"};
      }
      i += 6;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    if (out != nullptr) AppendUtf8(*out, static_cast<std::uint32_t>(cp));
  }
}

// The end of the number that starts at t[i] (a '-' or a digit), or the error.
std::optional<JsonSyntaxError> scanNumber(std::string_view t, std::size_t& i) {
  const std::size_t start = i;
  auto bad = [&] {
    // The whole run of number-like bytes, so that the operator sees what was written.
    std::size_t end = start;
    while (end < t.size() && end - start < 40 &&
           (isDigit(t[end]) || t[end] == '-' || t[end] == '+' || t[end] == '.' || t[end] == 'e' || t[end] == 'E')) {
      ++end;
    }
    return JsonSyntaxError{start, "invalid number \"" + std::string(t.substr(start, end - start)) + "\""};
  };
  auto digits = [&] {
    std::size_t from = i;
    while (i < t.size() && isDigit(t[i])) ++i;
    return i > from;
  };
  // Reads t[i] without a bounds test, so callers must make sure that i lies inside the text.
  if (t[i] == '-') ++i;
  if (i < t.size() && t[i] == '0') {
    ++i;
    if (i < t.size() && isDigit(t[i])) return bad();  // no leading zeros
  } else if (!digits()) {
    return bad();
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    // At least one digit must follow the point, so "1." is refused while "1.0" passes; the
    // exponent has the same rule.
    if (!digits()) return bad();
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digits()) return bad();
  }
  // What follows the number is not judged here: in "12x" the scan succeeds at the 'x', and the
  // caller rejects that byte.
  return std::nullopt;
}

// All methods advance the one position i, so an "unexpected" error describes the byte where
// parsing stopped.
struct Checker {
  std::string_view t;
  std::size_t i = 0;

  void blanks() {
    while (i < t.size() && isBlank(t[i])) ++i;
  }

  JsonSyntaxError unexpected(std::string_view expected) const {
    return {i, "unexpected " + describe(t, i) + " where " + std::string(expected) + " is expected"};
  }

  std::optional<JsonSyntaxError> value(int depth) {
    if (i >= t.size()) return unexpected("a value");
    char c = t[i];
    if (c == '"') return scanString(t, i, nullptr);
    if (c == '-' || isDigit(c)) return scanNumber(t, i);
    if (c == '{' || c == '[') return nested(depth + 1);
    if (isLetter(c)) return word();
    return unexpected("a value");
  }

  // Takes letters, digits and underscores as one run, so "true1" is reported as one unknown word,
  // not as true followed by a stray 1.
  std::optional<JsonSyntaxError> word() {
    std::size_t start = i;
    while (i < t.size() && (isLetter(t[i]) || isDigit(t[i]) || t[i] == '_')) ++i;
    std::string_view w = t.substr(start, i - start);
    if (w == "true" || w == "false" || w == "null") return std::nullopt;
    std::string shown(w.substr(0, 40));
    std::string lower = ToLower(w);
    std::string hint = lower == "true" || lower == "false" || lower == "null" ? " (JSON writes it in lower case)" : "";
    return JsonSyntaxError{start, "unknown word \"" + shown + "\" where a value is expected" + hint};
  }

  std::optional<JsonSyntaxError> nested(int depth) {
    // The outermost array or object has depth 1, so 1000 levels pass and the next is refused
    // before the recursion goes deeper.
    if (depth > kMaxJsonDepth) {
      return JsonSyntaxError{i, "arrays and objects nested deeper than " + std::to_string(kMaxJsonDepth) + " levels"};
    }
    const bool object = t[i] == '{';
    const char close = object ? '}' : ']';
    ++i;
    blanks();
    // An empty array or object is accepted only here. After a comma the loop demands another
    // element or key, which makes "[1,]" an error.
    if (i < t.size() && t[i] == close) {
      ++i;
      return std::nullopt;
    }
    for (;;) {
      if (object) {
        if (i >= t.size() || t[i] != '"') return unexpected("a key in double quotes");
        if (auto err = scanString(t, i, nullptr)) return err;
        blanks();
        if (i >= t.size() || t[i] != ':') return unexpected("':'");
        ++i;
        blanks();
      }
      if (auto err = value(depth)) return err;
      blanks();
      if (i < t.size() && t[i] == ',') {
        ++i;
        blanks();
        continue;
      }
      if (i < t.size() && t[i] == close) {
        ++i;
        return std::nullopt;
      }
      return unexpected(object ? "',' or '}'" : "',' or ']'");
    }
  }
};

}  // namespace

std::optional<JsonSyntaxError> CheckJson(std::string_view text) {
  Checker c{text};
  c.blanks();
  if (auto err = c.value(0)) return err;
  c.blanks();
  if (c.i < text.size()) {
    return JsonSyntaxError{c.i, "unexpected " + describe(text, c.i) + " after the end of the JSON value"};
  }
  return std::nullopt;
}

void JsonCursor::blanks() {
  while (at_ < text_.size() && isBlank(text_[at_])) ++at_;
}

// Judges by the first byte alone and moves nothing. Anything unrecognised, the end of the text
// included, counts as Number.
JsonKind JsonCursor::peek() const {
  char c = at_ < text_.size() ? text_[at_] : '\0';
  switch (c) {
    case '"': return JsonKind::String;
    case '{': return JsonKind::Object;
    case '[': return JsonKind::Array;
    case 't':
    case 'f': return JsonKind::Boolean;
    case 'n': return JsonKind::Null;
    default: return JsonKind::Number;
  }
}

bool JsonCursor::boolean() {
  bool value = at_ < text_.size() && text_[at_] == 't';
  skip();
  return value;
}

std::string JsonCursor::string() {
  std::string out;
  if (at_ < text_.size() && text_[at_] == '"') {
    // Decoded, a string is never longer than as written: one buffer, so its growth leaves no
    // copy of a key or pass phrase behind in freed memory.
    std::size_t end = at_;
    (void)scanString(text_, end, nullptr);
    out.reserve(end - at_);
    (void)scanString(text_, at_, &out);
  }
  blanks();
  return out;
}

// The result is a view into the text, so it is valid only as long as the text's storage.
std::string_view JsonCursor::number() {
  std::size_t start = at_;
  if (at_ < text_.size()) (void)scanNumber(text_, at_);
  std::string_view n = text_.substr(start, at_ - start);
  blanks();
  return n;
}

void JsonCursor::skip() {
  if (at_ >= text_.size()) return;
  switch (peek()) {
    case JsonKind::String:
      (void)scanString(text_, at_, nullptr);
      break;
    case JsonKind::Number:
      (void)scanNumber(text_, at_);
      break;
    case JsonKind::Array:
    case JsonKind::Object: {
      bool object = text_[at_] == '{';
      enter();
      while (more()) {
        std::size_t before = at_;
        if (object) (void)key();
        skip();
        if (at_ == before) {  // text that was not checked: stop rather than loop
          at_ = text_.size();
          return;
        }
      }
      // The last more() has already passed the closing bracket and the blanks after it.
      return;
    }
    default:
      while (at_ < text_.size() && isLetter(text_[at_])) ++at_;
      break;
  }
  blanks();
}

void JsonCursor::enter() {
  if (at_ < text_.size()) ++at_;
  blanks();
  first_ = true;
}

bool JsonCursor::more() {
  if (at_ >= text_.size()) return false;
  char c = text_[at_];
  if (c == ']' || c == '}') {
    ++at_;
    blanks();
    // One flag serves every nesting level: once an inner array or object closes, the enclosing one
    // has had an element, so false is right for it too.
    first_ = false;
    return false;
  }
  // A comma is passed only between elements; one directly after the opening bracket stays in
  // place.
  if (!first_ && c == ',') {
    ++at_;
    blanks();
  }
  first_ = false;
  return at_ < text_.size();
}

std::string JsonCursor::key() {
  std::string k = string();
  if (at_ < text_.size() && text_[at_] == ':') ++at_;
  blanks();
  return k;
}

}  // namespace veltrane
