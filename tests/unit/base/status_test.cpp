// Unit tests of the status messages: their whole line, warnings, and the exits of an abort.
#include "base/status.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

namespace veltrane {
namespace {

struct StatusCase {
  // Becomes the test name, so it may hold only letters, digits and underscores and must be unique.
  std::string_view label;
  bool exit;
  std::int32_t code;
  bool mono;
  // Kept apart from errorText: this flag asks for the second line, the text only fills it.
  bool hasError;
  std::string_view errorText;
  std::string_view want;
};

void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.label; }

class BuildStatusTest : public ::testing::TestWithParam<StatusCase> {};

// One format with every coloured placeholder and one that stays plain.
constexpr std::string_view kFormat = "Tunnel %s port %d got %v via %q.";

TEST_P(BuildStatusTest, BuildsTheWholeLine) {
  const StatusCase& c = GetParam();
  // The arguments match kFormat in order, one for each placeholder.
  EXPECT_EQ(BuildStatus(c.exit, c.code, c.mono, kFormat, {"<a>", 80, "x", "q"}, c.hasError, c.errorText), c.want);
}

// Code 0 is a success whatever "exit" says, -1 a warning and a positive code with "exit" an abort.
// Each coloured argument is followed by the body colour again (28, 208 or 9), otherwise the rest
// of the line would keep the argument's colour. The error line is indented by nine columns, the
// width of "WARNING: ", and gets its full stop added. Its text is never expanded, so "50%d %s %%"
// comes out unchanged.
INSTANTIATE_TEST_SUITE_P(
    Kinds, BuildStatusTest,
    ::testing::Values(
        StatusCase{"success_plain", false, 0, true, false, "", "SUCCESS: Tunnel <a> port 80 got x via \"q\".\n"},
        StatusCase{"success_even_with_exit", true, 0, true, false, "", "SUCCESS: Tunnel <a> port 80 got x via \"q\".\n"},
        StatusCase{"warning_plain", false, -1, true, false, "", "WARNING: Tunnel <a> port 80 got x via \"q\".\n"},
        StatusCase{"abort_plain", true, 4, true, false, "", "ABORTED: Tunnel <a> port 80 got x via \"q\".\n"},
        StatusCase{"warning_plain_error_line", false, -1, true, true, "dial tcp: refused",
                   "WARNING: Tunnel <a> port 80 got x via \"q\".\n         Error: dial tcp: refused.\n"},
        StatusCase{"error_text_not_a_format", false, -1, true, true, "50%d %s %%",
                   "WARNING: Tunnel <a> port 80 got x via \"q\".\n         Error: 50%d %s %%.\n"},
        StatusCase{"success_coloured", false, 0, false, false, "",
                   "\033[38;5;22;1mSUCCESS: \033[0;38;5;28mTunnel \033[38;5;32m<a>\033[38;5;28m port "
                   "\033[38;5;36m80\033[38;5;28m got \033[38;5;2mx\033[38;5;28m via \"q\".\033[0m\n"},
        StatusCase{"warning_coloured", false, -1, false, false, "",
                   "\033[38;5;166;1mWARNING: \033[0;38;5;208mTunnel \033[38;5;32m<a>\033[38;5;208m port "
                   "\033[38;5;36m80\033[38;5;208m got \033[38;5;2mx\033[38;5;208m via \"q\".\033[0m\n"},
        StatusCase{"abort_coloured_error_line", true, 2, false, true, "bad %d",
                   "\033[38;5;124;1mABORTED: \033[0;38;5;9mTunnel \033[38;5;32m<a>\033[38;5;9m port "
                   "\033[38;5;36m80\033[38;5;9m got \033[38;5;2mx\033[38;5;9m via \"q\".\033[0m\n         "
                   "\033[38;5;1;1mError: \033[0m\033[38;5;196mbad %d\033[38;5;196m.\033[0m\n"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(BuildStatusTest, MessageWithoutPlaceholders) {
  // Without the last two arguments there is no error line.
  EXPECT_EQ(BuildStatus(false, 0, false, "Start successfully.", {}),
            "\033[38;5;22;1mSUCCESS: \033[0;38;5;28mStart successfully.\033[0m\n");
  EXPECT_EQ(BuildStatus(true, 1, true, "The %s option is required.", {"--config"}),
            "ABORTED: The --config option is required.\n");
}

TEST(CheckErrorTest, NoErrorWritesNothing) {
  ::testing::internal::CaptureStderr();
  // An empty Error makes the call return false before anything else counts: neither the exit flag
  // nor code 4 ends the process.
  EXPECT_FALSE(CheckError(Error{}, true, 4, true, "never %s", {"x"}));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(CheckErrorTest, WarningReturnsTrueAndShowsErrorTextLiterally) {
  ::testing::internal::CaptureStderr();
  // The true result tells the caller that there was an error, since a warning lets the program go
  // on. The "%d" belongs to the error text and must not take an argument.
  EXPECT_TRUE(CheckError(MakeError("count %d"), false, -1, true, "Failed to delete %s.", {"/tmp/x"}));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "WARNING: Failed to delete /tmp/x.\n         Error: count %d.\n");
}

TEST(CheckErrorDeathTest, AbortEndsWithItsCodeAndAnEmptyLine) {
  // The statement runs in a child process, and the pattern is matched against the child's standard
  // error only. Standard output is captured there, so the pattern ends after the single line end
  // of the error line.
  EXPECT_EXIT(
      {
        ::testing::internal::CaptureStdout();
        CheckError(MakeError("boom"), true, 3, true, "Failed to read %s.", {"f"});
      },
      ::testing::ExitedWithCode(3), "^ABORTED: Failed to read f\\.\n         Error: boom\\.\n$");
}

// With both streams joined, the pattern ends in two line ends: the first closes the message, the
// second is the empty line from standard output. This also fixes their order.
TEST(OutputErrorDeathTest, AbortWritesEmptyLineOnStandardOutput) {
  // The child's standard output goes to standard error so that the death test can see it.
  EXPECT_EXIT(
      {
        ::dup2(2, 1);
        OutputError(true, 4, true, "No tunnels were activated.");
      },
      ::testing::ExitedWithCode(4), "^ABORTED: No tunnels were activated\\.\n\n$");
}

}  // namespace
}  // namespace veltrane
