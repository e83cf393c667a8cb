// The plain and coloured formatter of indented JSON text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace veltrane {

std::string ColorJSON(std::string_view text, std::string_view keyColour, std::int32_t width);
std::string PlainJSON(std::string_view text, std::int32_t width);
std::string multiLines(std::string_view text, std::int32_t column, std::int32_t width, std::string_view suffix);
std::string decodeEscapeText(std::string_view text);

}  // namespace veltrane
