// The build number from the revision stamps, and the version banner.
#include "startup/version.h"

#include <cstdint>
#include <limits>

#include "base/globals.h"
#include "base/status.h"
#include "base/text.h"
#include "base/verbs.h"

namespace veltrane {
namespace {

// A decimal integer with an optional sign that fits 32 bits; anything else counts as 0.
std::int32_t stampNumber(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  Decimal d = ParseDecimal(text, std::uint64_t{std::numeric_limits<std::int32_t>::max()} + 1);
  if (!d) return 0;
  auto n = static_cast<std::int64_t>(d.value);
  if (negative) n = -n;
  if (n > std::numeric_limits<std::int32_t>::max() || n < std::numeric_limits<std::int32_t>::min()) return 0;
  return static_cast<std::int32_t>(n);
}

}  // namespace

void GetBuild(std::string_view stamp) {
  std::size_t colon = stamp.find(':');
  if (colon == std::string_view::npos) return;
  std::string_view rest = stamp.substr(colon + 1);
  if (!rest.empty()) rest.remove_suffix(1);  // the closing "$"
  std::int32_t n = stampNumber(TrimSpace(rest));
  if (n > buildNumber) buildNumber = n;
}

void showVersion() {
  if (options.mono) {
    WriteOut(Format("\nVeltrane (version %s, build %d)\n", {kVersion, buildNumber}));
  } else {
    WriteOut(Format("\n\033[38;5;13;1mVeltrane \033[0m(version \033[38;5;27m%s\033[0m, build \033[38;5;33m%d\033[0m)\n",
                    {kVersion, buildNumber}));
  }
}

}  // namespace veltrane
