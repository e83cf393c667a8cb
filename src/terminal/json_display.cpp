// The JSON display formatter: classifies each line of indented JSON by its shape and writes it
// plain or with SGR colours, wrapping long strings and splitting escaped line feeds.
#include "terminal/json_display.h"

#include <algorithm>
#include <vector>

#include "base/text.h"

namespace veltrane {
namespace {

constexpr std::string_view kCommentColour = "37";
constexpr std::string_view kBracketColour = "35;1";
constexpr std::string_view kPunctColour = "31;1";
constexpr std::string_view kBoolColour = "32";
constexpr std::string_view kNullColour = "38;5;209";
constexpr std::string_view kStringColour = "38;5;33";
constexpr std::string_view kOtherColour = "38;5;205";
constexpr std::string_view kDefaultKeyColour = "34";

enum class ValueKind { Boolean, Null, String, Bracket, Other };

// Appends one coloured token: ESC [ colour m, the text, ESC [0m.
void colourToken(std::string& out, std::string_view colour, std::string_view text) {
  out += "\033[";
  out += colour;
  out += 'm';
  out += text;
  out += "\033[0m";
}

// Appends a two-colour token: both colours and texts, with a single reset at the end.
void colourPair(std::string& out, std::string_view colour1, std::string_view text1, std::string_view colour2,
                std::string_view text2) {
  out += "\033[";
  out += colour1;
  out += 'm';
  out += text1;
  out += "\033[";
  out += colour2;
  out += 'm';
  out += text2;
  out += "\033[0m";
}

std::string_view trimBlanks(std::string_view s) { return Trim(s, " "); }

ValueKind classify(std::string_view value) {
  // The comparisons see the indentation on purpose: array elements are whole indented lines,
  // so "true", "false" and "null" among them are never booleans or null.
  if (value == "true" || value == "false") return ValueKind::Boolean;
  if (value == "null") return ValueKind::Null;
  if (StartsWith(trimBlanks(value), "\"")) return ValueKind::String;
  if (value == "[]" || value == "{}" || TrimSpace(value) == "{") return ValueKind::Bracket;
  return ValueKind::Other;
}

std::string_view colourOf(ValueKind kind) {
  switch (kind) {
    case ValueKind::Boolean: return kBoolColour;
    case ValueKind::Null: return kNullColour;
    case ValueKind::String: return kStringColour;
    case ValueKind::Bracket: return kBracketColour;
    case ValueKind::Other: break;
  }
  return kOtherColour;
}

// Both forms share the line walk; only the way tokens are written differs.
std::string formatJSON(std::string_view text, bool coloured, std::string_view keyColour, std::int32_t width) {
  if (keyColour.empty()) keyColour = kDefaultKeyColour;
  std::string out;
  out.reserve(text.size() * (coloured ? 2 : 1) + 16);

  auto valueToken = [&](std::string_view colour, std::string_view s) {
    if (coloured) {
      colourToken(out, colour, s);
    } else {
      out += s;
    }
  };
  // A token that ends its display line.
  auto lineToken = [&](std::string_view colour, std::string_view s) {
    valueToken(colour, s);
    out += '\n';
  };

  bool arrayMode = false;
  std::int32_t valueColumn = 0;

  for (std::string_view line : Split(text, "\n")) {
    std::string_view trimmed = trimBlanks(line);
    if (!arrayMode) {
      if ((trimmed.size() >= 2 && StartsWith(trimmed, "//")) || StartsWith(trimmed, "#")) {
        lineToken(kCommentColour, line);
        continue;
      }
      if (trimmed == "{" || trimmed == "}" || trimmed == "[" || trimmed == "]") {
        lineToken(kBracketColour, line);
        continue;
      }
      if (trimmed == "]," || trimmed == "},") {
        if (coloured) {
          colourPair(out, kBracketColour, line.substr(0, line.size() - 1), kPunctColour, ",");
        } else {
          out += line;
        }
        out += '\n';
        continue;
      }
    }

    std::string_view value;
    bool comma = false;
    auto cutComma = [&](std::string_view v) {
      if (EndsWith(v, ",")) {
        v.remove_suffix(1);
        comma = true;
      }
      return v;
    };

    if (arrayMode) {
      value = cutComma(line);
      // The last element of an array has no comma: the array ends with it.
      if (!comma) arrayMode = false;
    } else {
      std::size_t sep = line.find(": ");
      if (sep != std::string_view::npos) {
        std::string_view key = line.substr(0, sep);
        std::string_view rest = line.substr(sep + 2);
        if (coloured) {
          colourPair(out, keyColour, key, kPunctColour, ": ");
        } else {
          out += key;
          out += ": ";
        }
        valueColumn = static_cast<std::int32_t>(std::min<std::size_t>(sep + 2, INT32_MAX));
        if (rest == "{" || rest == "[") {
          lineToken(kBracketColour, rest);
          arrayMode = rest == "[";
          continue;
        }
        value = cutComma(rest);
      } else {
        value = cutComma(line);
      }
    }

    ValueKind kind = classify(value);
    if (kind == ValueKind::String && value.find("\\n") != std::string_view::npos) {
      std::string_view bare = TrimSpace(value);
      std::size_t column = line.find(bare);
      if (column == std::string_view::npos) column = 0;
      std::string lead(column + 1, ' ');
      std::vector<std::string_view> pieces = Split(value, "\\n");
      for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) out += lead;
        std::string piece = decodeEscapeText(pieces[i]);
        if (i + 1 < pieces.size()) {
          lineToken(kStringColour, piece);
        } else {
          valueToken(kStringColour, piece);
        }
      }
    } else if (kind == ValueKind::String) {
      valueToken(kStringColour, multiLines(decodeEscapeText(value), valueColumn, width, ""));
    } else {
      valueToken(colourOf(kind), value);
    }

    if (coloured) {
      colourToken(out, kPunctColour, comma ? "," : "");
    } else if (comma) {
      out += ',';
    }
    out += '\n';
  }

  if (coloured) out += '\n';
  return out;
}

}  // namespace

std::string ColorJSON(std::string_view text, std::string_view keyColour, std::int32_t width) {
  return formatJSON(text, true, keyColour, width);
}

std::string PlainJSON(std::string_view text, std::int32_t width) { return formatJSON(text, false, {}, width); }

std::string multiLines(std::string_view text, std::int32_t column, std::int32_t width, std::string_view suffix) {
  if (width == 0) return std::string(text);

  // 64-bit arithmetic: extreme columns and widths must not overflow.
  std::int64_t indent = std::min<std::int64_t>(column, width / 2);
  std::int64_t firstBudget = std::int64_t{width} - column - 2;
  std::int64_t nextBudget = std::int64_t{width} - indent - 3;
  // Budgets that cannot hold a byte would never end the cut (or cut nothing forever);
  // one byte per chunk keeps every byte and always ends.
  if (firstBudget < 0) firstBudget = 1;
  if (nextBudget <= 0) nextBudget = 1;
  const auto lead = static_cast<std::size_t>(std::max<std::int64_t>(indent + 1, 0));

  std::vector<std::string_view> parts = Split(text, "\n");
  std::string out;
  out.reserve(text.size() + text.size() / 8 + 8);
  bool firstChunk = true;
  for (std::size_t p = 0; p < parts.size(); ++p) {
    std::string part(parts[p]);
    if (p + 1 < parts.size()) part += "\\n";
    std::string_view rest = part;
    bool lastPart = p + 1 == parts.size();
    // Every part yields at least one chunk, so an empty part keeps its display line.
    do {
      auto budget = static_cast<std::size_t>(firstChunk ? firstBudget : nextBudget);
      if (!firstChunk) out.append(lead, ' ');
      firstChunk = false;
      std::size_t take = std::min(rest.size(), budget);
      out += rest.substr(0, take);
      rest.remove_prefix(take);
      if (!(lastPart && rest.empty())) {
        out += ' ';
        out += suffix;
        out += '\n';
      }
    } while (!rest.empty());
  }
  return out;
}

std::string decodeEscapeText(std::string_view text) {
  struct Escape {
    std::string_view from;
    char to;
  };
  static constexpr Escape kEscapes[] = {{"\\u0026", '&'}, {"\\u003c", '<'}, {"\\u003e", '>'}};
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    bool hit = false;
    if (text[i] == '\\') {
      for (const Escape& e : kEscapes) {
        if (text.substr(i, e.from.size()) == e.from) {
          out += e.to;
          i += e.from.size();
          hit = true;
          break;
        }
      }
    }
    if (!hit) out += text[i++];
  }
  return out;
}

}  // namespace veltrane
