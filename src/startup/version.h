// The version text, the six revision stamps, the build number and the banner.
#pragma once

#include <string_view>

namespace veltrane {

inline constexpr std::string_view kVersion = "1.1";

struct RevisionStamp {
  std::string_view module;
  std::string_view stamp;
};
inline constexpr RevisionStamp kStamps[] = {
    {"main", "$Rev: 6137 $"},  {"config", "$Rev: 5502 $"},   {"common", "$Rev: 5502 $"},
    {"usage", "$Rev: 5389 $"}, {"procattr", "$Rev: 5347 $"}, {"password", "$Rev: 5546 $"},
};
static_assert(std::size(kStamps) == 6);

// Raises buildNumber from one stamp.
void GetBuild(std::string_view stamp);

// Prints the banner on standard output, plain or coloured by the mono flag.
void showVersion();

}  // namespace veltrane
