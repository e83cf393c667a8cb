// Unit tests of the configuration display's failures.
#include "config/display.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/globals.h"
#include "config/discovery.h"
#include "test_support.h"

namespace veltrane {
namespace {

struct FailureCase {
  std::string name;
  std::string text;      // file contents; the file is not created when missing is set
  bool missing;
  std::string message;   // the status line; PATH stands for the file's path
  std::string errorLine; // the start of the error line's text
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class ShowConfigFailureTest : public ::testing::TestWithParam<FailureCase> {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }
  ScratchDir scratch_{"display"};
  std::string dir_ = scratch_.path();
};

std::string escapeRegex(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

std::string replacePath(std::string s, const std::string& path) {
  for (std::size_t at = s.find("PATH"); at != std::string::npos; at = s.find("PATH", at + path.size())) {
    s.replace(at, 4, path);
  }
  return s;
}

// Each failure ends the process with exit code 3 before anything of the display is written:
// standard output gets only the empty line of the abort.
TEST_P(ShowConfigFailureTest, AbortsBeforeTheHeader) {
  const FailureCase& c = GetParam();
  const std::string path = dir_ + "/veltrane.json";
  const std::string out = dir_ + "/stdout";
  if (!c.missing) std::ofstream(path, std::ios::binary) << c.text;
  const std::string expected = "ABORTED: " + replacePath(c.message, path) + "\n         Error: " +
                               replacePath(c.errorLine, path);
  EXPECT_EXIT(
      {
        int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 1);
        options.mono = true;
        options.passphrase = false;
        configPath = path;
        showConfig();
      },
      ::testing::ExitedWithCode(3), "^" + escapeRegex(expected));
  EXPECT_EQ(FileText(out), "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Failures, ShowConfigFailureTest,
    ::testing::Values(
        FailureCase{"Unreadable", "", true, "Failed to read configuration file: PATH.", "open PATH: no such file"},
        FailureCase{"Preprocessor", ": 1\n", false, "Failed to preprocess configuration file: PATH.",
                    "Invalid colon (:) in line 1 of file PATH."},
        FailureCase{"NotAnObject", "[1]\n", false, "Failed to parse configuration file: PATH.", ""},
        FailureCase{"WrongType", "{\"tunnels\": [{\"listen\": {\"port\": \"443\"}}]}", false,
                    "Failed to parse configuration file: PATH.", ""}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

}  // namespace
}  // namespace veltrane
