// The verbs formatter and the quoting of %q.
#include "base/verbs.h"

#include <vector>

#include "base/text.h"

namespace veltrane {
namespace {

void appendPlain(std::string& out, const Arg& a) {
  if (a.kind == Arg::Kind::Text) {
    out += a.text;
  } else {
    out += std::to_string(a.num);
  }
}

// Characters that a terminal draws as nothing or as a plain blank, or that move the text
// around it: the space separators other than the space itself, the line and paragraph
// separators, the format characters (soft hyphen, zero-width characters, direction marks
// and overrides, the byte-order mark, ...) and the Hangul fillers. Inside %q they are
// escaped so that an error line never hides or reorders what the operator wrote.
struct CodeRange {
  std::uint32_t first;
  std::uint32_t last;
};
constexpr CodeRange kInvisible[] = {
    {0x00A0, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
    {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x115F, 0x1160},   {0x1680, 0x1680},
    {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},
    {0x3000, 0x3000},   {0x3164, 0x3164},   {0xFEFF, 0xFEFF},   {0xFFA0, 0xFFA0},   {0xFFF9, 0xFFFB},
    {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
    {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
};

constexpr bool sortedApart() {
  for (std::size_t i = 0; i < std::size(kInvisible); ++i) {
    if (kInvisible[i].first > kInvisible[i].last) return false;
    if (i > 0 && kInvisible[i - 1].last + 1 >= kInvisible[i].first) return false;
  }
  return true;
}
static_assert(sortedApart(), "the ranges are sorted, disjoint and not adjacent");

bool invisible(std::uint32_t cp) {
  for (const CodeRange& r : kInvisible) {
    if (cp < r.first) return false;
    if (cp <= r.last) return true;
  }
  return false;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

void AppendQuoted(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    // A run of characters that stand as they are goes in at once (the connection log quotes
    // a text on every line).
    if (std::size_t run = PlainAsciiRun(s.substr(i)); run > 0) {
      out.append(s.substr(i, run));
      i += run;
      continue;
    }
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      std::uint32_t cp = 0;
      std::size_t n = DecodeUtf8(s, i, cp, Utf8Check::Strict);
      if (n == 0) {
        out += "\\x";
        AppendHexByte(out, c);
        ++i;
      } else if (cp < 0xA0 || invisible(cp)) {
        // U+0080..U+009F are control characters too (U+009B starts a terminal sequence).
        // Four hexadecimal digits as for the controls; eight beyond the first plane.
        int digits = cp > 0xFFFF ? 8 : 4;
        out += cp > 0xFFFF ? "\\U" : "\\u";
        for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(HexDigit(cp >> shift));
        i += n;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\x";
          AppendHexByte(out, c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
}

std::string Format(std::string_view format, Args args) {
  std::vector<const Arg*> list;
  list.reserve(args.size());
  for (const Arg& a : args) list.push_back(&a);
  std::size_t next = 0;
  std::string out;
  out.reserve(format.size() + 32);
  for (std::size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%' || i + 1 == format.size()) {
      out.push_back(c);
      continue;
    }
    char verb = format[++i];
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    if (verb == '+' && i + 1 < format.size() && format[i + 1] == 'v') verb = format[++i];
    if (next == list.size()) {
      out += "%!";
      out.push_back(verb);
      out += "(MISSING)";
      continue;
    }
    const Arg& a = *list[next++];
    switch (verb) {
      case 's':
      case 'v':
      case 'd':
        appendPlain(out, a);
        break;
      case 'q':
        out += a.kind == Arg::Kind::Text ? Quote(a.text) : Quote(std::to_string(a.num));
        break;
      case 'c':
        if (a.kind == Arg::Kind::Int && a.num >= 0) {
          AppendUtf8(out, static_cast<std::uint32_t>(a.num));
        } else {
          appendPlain(out, a);
        }
        break;
      default:
        out += "%!";
        out.push_back(verb);
        out.push_back('(');
        appendPlain(out, a);
        out.push_back(')');
    }
  }
  if (next < list.size()) {
    out += "%!(EXTRA ";
    for (std::size_t k = next; k < list.size(); ++k) {
      if (k > next) out += ", ";
      appendPlain(out, *list[k]);
    }
    out.push_back(')');
  }
  return out;
}

}  // namespace veltrane
