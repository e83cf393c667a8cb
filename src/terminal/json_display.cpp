// The JSON display formatter.
#include "terminal/json_display.h"

namespace veltrane {

std::string ColorJSON(std::string_view text, std::string_view, std::int32_t) { return std::string(text); }
std::string PlainJSON(std::string_view text, std::int32_t) { return std::string(text); }
std::string multiLines(std::string_view text, std::int32_t, std::int32_t, std::string_view) { return std::string(text); }
std::string decodeEscapeText(std::string_view text) { return std::string(text); }

}  // namespace veltrane
