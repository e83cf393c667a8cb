// Unit tests of the build number from the revision stamps and of the banner.
#include "startup/version.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/globals.h"

namespace veltrane {
namespace {

// One stamp tried against a preset build number. Views are enough for the text fields because the
// cases are built from string literals, which live as long as the program.
struct BuildCase {
  std::string_view label;
  std::int32_t start;
  std::string_view stamp;
  std::int32_t want;
};

void PrintTo(const BuildCase& c, std::ostream* os) { *os << c.label; }

class GetBuildTest : public ::testing::TestWithParam<BuildCase> {};

TEST_P(GetBuildTest, RaisesOnlyWithALargerNumber) {
  buildNumber = GetParam().start;
  GetBuild(GetParam().stamp);
  EXPECT_EQ(buildNumber, GetParam().want);
  // EXPECT_EQ does not leave the test when it fails, so this reset runs either way and no later
  // test inherits the number.
  buildNumber = 0;
}

// The number is the text after the first colon, less its last character and trimmed, so "x:12345"
// gives 1234. Text that is no 32-bit number leaves a start of 3 or 9 alone, while -7 replaces -50
// because the comparison is signed.
INSTANTIATE_TEST_SUITE_P(
    Stamps, GetBuildTest,
    ::testing::Values(BuildCase{"raises", 0, "$Rev: 6137 $", 6137}, BuildCase{"smaller_keeps", 6137, "$Rev: 5502 $", 6137},
                      BuildCase{"no_colon", 0, "$Rev 6137 $", 0}, BuildCase{"nothing_after_colon", 5, "$Rev:", 5},
                      BuildCase{"junk", 0, "$Rev: 61x7 $", 0}, BuildCase{"junk_lowers_nothing", 9, "$Rev: abc $", 9},
                      BuildCase{"plus_sign", 0, "$Rev: +42 $", 42}, BuildCase{"minus_sign", -50, "$Rev: -7 $", -7},
                      BuildCase{"last_char_dropped_whatever_it_is", 0, "x:12345", 1234},
                      BuildCase{"spaces_and_tabs_trimmed", 0, "a:\t 77 \tz", 77},
                      BuildCase{"split_at_first_colon", 0, "a: 8:9 $", 0},
                      BuildCase{"inner_space_is_junk", 0, "a: 1 2 $", 0},
                      BuildCase{"largest_32_bit", 0, "a: 2147483647 $", 2147483647},
                      BuildCase{"beyond_32_bit_counts_0", 3, "a: 2147483648 $", 3},
                      BuildCase{"sign_alone", 0, "a: - $", 0}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(GetBuildTest, SixStampsGive6137) {
  buildNumber = 0;
  // A call can raise the number but not lower it, so the loop ends on the largest stamp whatever
  // their order.
  for (const RevisionStamp& s : kStamps) GetBuild(s.stamp);
  EXPECT_EQ(buildNumber, 6137);
  buildNumber = 0;
}

// Runs showVersion with standard output sent into a pipe and returns what it wrote.
std::string capturedBanner(bool mono) {
  options = Options{};
  options.mono = mono;
  buildNumber = 6137;
  ::testing::internal::CaptureStdout();
  showVersion();
  // This also ends the capture, so it has to come before anything else may print.
  std::string out = ::testing::internal::GetCapturedStdout();
  options = Options{};
  buildNumber = 0;
  return out;
}

TEST(ShowVersion, PlainAndColoured) {
  EXPECT_EQ(capturedBanner(true), "\nVeltrane (version 1.1, build 6137)\n");
  // The blank after the name lies inside the coloured span; brackets, comma and labels stay
  // uncoloured.
  EXPECT_EQ(capturedBanner(false),
            "\n\033[38;5;13;1mVeltrane \033[0m(version \033[38;5;27m1.1\033[0m, build \033[38;5;33m6137\033[0m)\n");
}

}  // namespace
}  // namespace veltrane
