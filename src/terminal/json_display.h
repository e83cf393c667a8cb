// The plain and coloured formatter of indented JSON text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace veltrane {

// Indented JSON text (one member or element per line, as the encoder writes it) with every
// token coloured by SGR sequences; keys take keyColour, "34" when it is empty. Lines are
// classified by their shape, not parsed; long strings wrap at width (0: never).
std::string ColorJSON(std::string_view text, std::string_view keyColour, std::int32_t width);

// The same layout as ColorJSON without colour.
std::string PlainJSON(std::string_view text, std::int32_t width);

// One string value cut into display lines for a value that starts at column: the first
// chunk fills the line up to width, later ones follow an indent; each break is a blank,
// suffix and a line feed. Width 0, or a text that fits, comes back unchanged.
std::string multiLines(std::string_view text, std::int32_t column, std::int32_t width, std::string_view suffix);

// text with the encoder's HTML-safe escapes \u0026, \u003c and \u003e (lower-case digits
// only) shown as "&", "<" and ">".
std::string decodeEscapeText(std::string_view text);

}  // namespace veltrane
