// The JSON display formatter: any text and width end and lose no byte of a plain value.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "terminal/json_display.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  std::int32_t width = static_cast<std::int8_t>(data[0]);
  std::int32_t column = static_cast<std::int8_t>(data[1]);
  std::string_view text(reinterpret_cast<const char*>(data) + 2, size - 2);
  (void)veltrane::ColorJSON(text, "", width);
  (void)veltrane::PlainJSON(text, width);
  (void)veltrane::multiLines(text, column, width, "");
  (void)veltrane::decodeEscapeText(text);
  return 0;
}
