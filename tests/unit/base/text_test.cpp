// Unit tests of the text helpers: trimming, splitting, case and hex digits.
#include "base/text.h"
#include "param_names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veltrane {
namespace {

struct TrimCase {
  const char* name;
  std::string in;
  std::string both;
  std::string left;
  std::string right;
};

void PrintTo(const TrimCase& c, std::ostream* os) { *os << c.name; }

class TrimSpaceTest : public ::testing::TestWithParam<TrimCase> {};

TEST_P(TrimSpaceTest, RemovesWhiteSpaceAtTheEnds) {
  const TrimCase& c = GetParam();
  EXPECT_EQ(TrimSpace(c.in), c.both);
  EXPECT_EQ(TrimLeftSpace(c.in), c.left);
  EXPECT_EQ(TrimRightSpace(c.in), c.right);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TrimSpaceTest,
    ::testing::Values(
        TrimCase{"Empty", "", "", "", ""},
        TrimCase{"AsciiSet", " \t\n\v\f\rx y\r\n ", "x y", "x y\r\n ", " \t\n\v\f\rx y"},
        TrimCase{"OnlySpace", " \t\xc2\xa0\xe3\x80\x80", "", "", ""},
        TrimCase{"NoBreakAndIdeographic", "\xc2\xa0x\xe3\x80\x80", "x", "x\xe3\x80\x80", "\xc2\xa0x"},
        TrimCase{"NextLineOghamAndSeparators", "\xc2\x85\xe1\x9a\x80x\xe2\x80\xa8\xe2\x80\xa9", "x",
                 "x\xe2\x80\xa8\xe2\x80\xa9", "\xc2\x85\xe1\x9a\x80x"},
        TrimCase{"EnQuadToHairSpace", "\xe2\x80\x80\xe2\x80\x8ax\xe2\x80\xaf\xe2\x81\x9f", "x",
                 "x\xe2\x80\xaf\xe2\x81\x9f", "\xe2\x80\x80\xe2\x80\x8ax"},
        // Zero width space, byte order mark and the Mongolian vowel separator are not white space.
        TrimCase{"NotWhiteSpace", "\xe2\x80\x8bx\xef\xbb\xbf\xe1\xa0\x8e", "\xe2\x80\x8bx\xef\xbb\xbf\xe1\xa0\x8e",
                 "\xe2\x80\x8bx\xef\xbb\xbf\xe1\xa0\x8e", "\xe2\x80\x8bx\xef\xbb\xbf\xe1\xa0\x8e"},
        TrimCase{"OtherUtf8Kept", " \xc3\xa9t\xc3\xa9 ", "\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9 ", " \xc3\xa9t\xc3\xa9"},
        TrimCase{"InvalidBytesKept", "\xa0 x \xc2", "\xa0 x \xc2", "\xa0 x \xc2", "\xa0 x \xc2"},
        TrimCase{"TruncatedSequenceKept", " x\xe2\x80", "x\xe2\x80", "x\xe2\x80", " x\xe2\x80"},
        TrimCase{"SpaceAfterStrayLead", "x\xe2\xc2\xa0", "x\xe2", "x\xe2\xc2\xa0", "x\xe2"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TrimTest, RemovesBytesOfTheSet) {
  EXPECT_EQ(Trim("\n\r\t /home/u \t\r\n", "\n\r\t "), "/home/u");
  EXPECT_EQ(Trim(" \n", "\n "), "");
  EXPECT_EQ(Trim("\xc2\xa0x", "\n "), "\xc2\xa0x");
  EXPECT_EQ(TrimLeft("//a//", "/"), "a//");
  EXPECT_EQ(TrimRight("//a//", "/"), "//a");
  EXPECT_EQ(TrimRight("///", "/"), "");
  EXPECT_EQ(Trim("abc", ""), "abc");
}

struct SplitCase {
  const char* in;
  int n;
  std::vector<std::string> pieces;
};

void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.in << " " << c.n; }

class SplitTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitTest, AtEverySeparator) {
  std::vector<std::string> got;
  for (std::string_view p : Split(GetParam().in, ":", GetParam().n)) got.emplace_back(p);
  EXPECT_EQ(got, GetParam().pieces) << GetParam().in << " n=" << GetParam().n;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SplitTest,
    ::testing::Values(SplitCase{"", -1, {""}}, SplitCase{"a", -1, {"a"}}, SplitCase{"a::b", -1, {"a", "", "b"}},
                      SplitCase{":a:", -1, {"", "a", ""}}, SplitCase{"a:b:c", 1, {"a:b:c"}},
                      SplitCase{"a:b:c", 2, {"a", "b:c"}}, SplitCase{"a:b:c", 7, {"a", "b", "c"}},
                      SplitCase{"u:x:0:0:g:/root:/bin/sh:more:fields", 7, {"u", "x", "0", "0", "g", "/root", "/bin/sh:more:fields"}},
                      SplitCase{"u:x:0:0:::", 7, {"u", "x", "0", "0", "", "", ""}}), PrintedName{});

TEST(SplitTest, LongerSeparator) {
  std::vector<std::string> got;
  for (std::string_view p : Split("a, b,, c", ", ")) got.emplace_back(p);
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b,", "c"}));
}

TEST(CaseTest, AsciiLowerCaseOnly) {
  EXPECT_EQ(ToLower("Cert SKIP"), "cert skip");
  EXPECT_EQ(ToLower("\xc3\x80Z@[`{"), "\xc3\x80z@[`{");
  EXPECT_TRUE(StartsWith("--config", "--"));
  EXPECT_FALSE(StartsWith("-", "--"));
  EXPECT_TRUE(EndsWith("a.json", ".json"));
  EXPECT_FALSE(EndsWith("json", ".json"));
  EXPECT_TRUE(EndsWith("", ""));
}

TEST(CaseTest, FirstLetterLoweredUnlessAnAcronym) {
  EXPECT_EQ(LowerFirstLetter("No such file or directory"), "no such file or directory");
  EXPECT_EQ(LowerFirstLetter("CPU time limit exceeded"), "CPU time limit exceeded");
  EXPECT_EQ(LowerFirstLetter("I"), "i");
  EXPECT_EQ(LowerFirstLetter("errno 5"), "errno 5");
  EXPECT_EQ(LowerFirstLetter(""), "");
}

TEST(HexDigitTest, BothLetterCasesAndNothingElse) {
  EXPECT_EQ(HexDigitValue('0'), 0);
  EXPECT_EQ(HexDigitValue('9'), 9);
  EXPECT_EQ(HexDigitValue('a'), 10);
  EXPECT_EQ(HexDigitValue('F'), 15);
  for (char c : {'g', 'G', '/', ':', '@', '`', ' ', '\0', '\xff'}) EXPECT_EQ(HexDigitValue(c), -1) << int{c};
}

}  // namespace
}  // namespace veltrane
