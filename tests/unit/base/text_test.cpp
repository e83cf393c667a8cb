// Unit tests of the text helpers: trimming, splitting, case, hex digits, UTF-8 and decimals.
#include "base/text.h"
#include "param_names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veltrane {
namespace {

// One input with its results for trimming at both ends, at the left only and at the right only.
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

// White space is matched as whole UTF-8 sequences, not as bytes: \xa0 alone stays, while \xc2\xa0
// goes. Trimming from the right has to find where the last sequence starts. In "x\xe2\xc2\xa0"
// that is the \xc2, so the stray \xe2 before it is kept and ends the trimming.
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
  // Unlike TrimSpace, these functions take the bytes to remove as a set, whose order does not
  // matter.
  EXPECT_EQ(Trim("\n\r\t /home/u \t\r\n", "\n\r\t "), "/home/u");
  EXPECT_EQ(Trim(" \n", "\n "), "");
  // The no-break space is not in the set, so it stays here although TrimSpace would remove it.
  EXPECT_EQ(Trim("\xc2\xa0x", "\n "), "\xc2\xa0x");
  EXPECT_EQ(TrimLeft("//a//", "/"), "a//");
  EXPECT_EQ(TrimRight("//a//", "/"), "//a");
  EXPECT_EQ(TrimRight("///", "/"), "");
  EXPECT_EQ(Trim("abc", ""), "abc");
}

struct SplitCase {
  const char* in;
  // The largest number of pieces; -1 means no limit.
  int n;
  std::vector<std::string> pieces;
};

void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.in << " " << c.n; }

class SplitTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitTest, AtEverySeparator) {
  std::vector<std::string> got;
  // The pieces are views, copied into strings here so that they compare with the expected vector.
  for (std::string_view p : Split(GetParam().in, ":", GetParam().n)) got.emplace_back(p);
  EXPECT_EQ(got, GetParam().pieces) << GetParam().in << " n=" << GetParam().n;
}

// The last allowed piece takes the whole rest, separators included: "a:b:c" with 2 gives "a" and
// "b:c", and the nine-field line with 7 ends in "/bin/sh:more:fields". Fewer pieces than the limit
// are not padded. Empty pieces are kept, so an empty text still gives one piece.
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
  // The separator matches only as a whole. In "b,, c" the first comma is not followed by a space,
  // so it stays with the "b".
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b,", "c"}));
}

TEST(CaseTest, AsciiLowerCaseOnly) {
  EXPECT_EQ(ToLower("Cert SKIP"), "cert skip");
  // The bytes of a non-ASCII letter stay as they are, and so do '@', '[', '`' and '{', the direct
  // neighbours of the two letter ranges.
  EXPECT_EQ(ToLower("\xc3\x80Z@[`{"), "\xc3\x80z@[`{");
  EXPECT_TRUE(StartsWith("--config", "--"));
  EXPECT_FALSE(StartsWith("-", "--"));
  EXPECT_TRUE(EndsWith("a.json", ".json"));
  // A suffix longer than the text must give false rather than read before its start.
  EXPECT_FALSE(EndsWith("json", ".json"));
  EXPECT_TRUE(EndsWith("", ""));
}

TEST(CaseTest, FirstLetterLoweredUnlessAnAcronym) {
  EXPECT_EQ(LowerFirstLetter("No such file or directory"), "no such file or directory");
  // A capital in second place marks an acronym, which keeps its first letter. "I" has no second
  // letter and is lowered.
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
  // Mostly the characters just outside the digit and letter ranges, where a wrong bound would
  // show. '\xff' is negative where char is signed, so it must not be used as an index unconverted.
  for (char c : {'g', 'G', '/', ':', '@', '`', ' ', '\0', '\xff'}) EXPECT_EQ(HexDigitValue(c), -1) << int{c};
}

TEST(HexDigitTest, OneTableForBothCases) {
  std::string out;
  // Each byte gives two digits, so 0x0f keeps its leading zero. Lower case is the default, and the
  // last argument asks for capitals.
  for (unsigned char b : {0x00, 0x0f, 0xa5, 0xff}) AppendHexByte(out, b);
  AppendHexByte(out, 0xab, true);
  EXPECT_EQ(out, "000fa5ffAB");
  for (unsigned v = 0; v < 16; ++v) {
    EXPECT_EQ(HexDigitValue(HexDigit(v)), static_cast<int>(v));
    EXPECT_EQ(HexDigitValue(HexDigit(v, true)), static_cast<int>(v));
  }
}

// Compares each text with each, itself included. "ü" and "Ü" must stay different, because ToLower
// changes ASCII letters only.
TEST(CaseTest, EqualFoldIsEqualityUnderToLower) {
  const std::string_view texts[] = {"Target", "tARGET", "target", "targets", "", "ü", "Ü", "tar_get"};
  for (auto a : texts) {
    for (auto b : texts) EXPECT_EQ(EqualFold(a, b), ToLower(a) == ToLower(b)) << a << " " << b;
  }
}

struct Utf8Case {
  std::string_view bytes;
  std::size_t strictLength;  // 0: not UTF-8 when read strictly
  std::size_t shapeLength;   // 0: not even of the shape
  std::uint32_t cp;          // when read, by either
};

void PrintTo(const Utf8Case& c, std::ostream* os) { *os << ::testing::PrintToString(std::string(c.bytes)); }

class DecodeUtf8Test : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(DecodeUtf8Test, ReadsAsStrictlyAsAsked) {
  const Utf8Case& c = GetParam();
  // No code point has this value, so a decoder that reports a length without storing the result is
  // noticed.
  std::uint32_t cp = 0xFFFFFFFF;
  EXPECT_EQ(DecodeUtf8(c.bytes, 0, cp, Utf8Check::Strict), c.strictLength);
  if (c.strictLength != 0) {
    EXPECT_EQ(cp, c.cp);
  }
  // Set again, so that the strict result cannot pass for the second one.
  cp = 0xFFFFFFFF;
  EXPECT_EQ(DecodeUtf8(c.bytes, 0, cp, Utf8Check::Shape), c.shapeLength);
  if (c.shapeLength != 0) {
    EXPECT_EQ(cp, c.cp);
  }
  // Only strictly valid input survives the way back, since AppendUtf8 writes the shortest form.
  // The substr cuts off what follows the sequence, such as the "x" in the third case.
  if (c.strictLength != 0) {
    std::string again;
    AppendUtf8(again, c.cp);
    EXPECT_EQ(again, c.bytes.substr(0, c.strictLength));
  }
}

// The shape check only joins the payload bits. C0 A0 gives 0 and 0x20, so 0x20, a value that needs
// just one byte. ED A0 80 gives 0xD000 + 0x800 = 0xD800, a surrogate. The strict check returns 0
// for both.
INSTANTIATE_TEST_SUITE_P(
    Sequences, DecodeUtf8Test,
    ::testing::Values(Utf8Case{"a", 1, 1, 'a'}, Utf8Case{"\xC2\xA0", 2, 2, 0xA0}, Utf8Case{"\xE2\x80\xA8x", 3, 3, 0x2028},
                      Utf8Case{"\xF0\x9F\x98\x80", 4, 4, 0x1F600},
                      // Overlong forms, a surrogate and a value beyond U+10FFFF have the shape only.
                      Utf8Case{"\xC0\xA0", 0, 2, 0x20}, Utf8Case{"\xE0\x82\xA0", 0, 3, 0xA0},
                      Utf8Case{"\xED\xA0\x80", 0, 3, 0xD800}, Utf8Case{"\xF4\x90\x80\x80", 0, 4, 0x110000},
                      // Cut short, a stray continuation byte, a lead byte that starts nothing.
                      Utf8Case{"\xE2\x80", 0, 0, 0}, Utf8Case{"\x80", 0, 0, 0}, Utf8Case{"\xE2\x41\x41", 0, 0, 0},
                      Utf8Case{"\xF8\x88\x80\x80\x80", 0, 0, 0}),
    PrintedName{});

TEST(AppendUtf8Test, NoCodePointBecomesU_FFFD) {
  // The first and last surrogate and the first value past the end of Unicode; each is replaced by
  // the three bytes of U+FFFD.
  for (std::uint32_t cp : {0xD800u, 0xDFFFu, 0x110000u}) {
    std::string out;
    AppendUtf8(out, cp);
    EXPECT_EQ(out, "\xEF\xBF\xBD") << cp;
  }
}

struct DecimalCase {
  std::string_view text;
  std::uint64_t max;
  Decimal::Status status;
  // Compared only when the status is Ok; the zeros in the other cases are fillers.
  std::uint64_t value;
};

void PrintTo(const DecimalCase& c, std::ostream* os) { *os << c.text << " max " << c.max; }

class ParseDecimalTest : public ::testing::TestWithParam<DecimalCase> {};

TEST_P(ParseDecimalTest, DigitsUpToTheLargestValue) {
  Decimal d = ParseDecimal(GetParam().text, GetParam().max);
  EXPECT_EQ(d.status, GetParam().status);
  if (d) {
    EXPECT_EQ(d.value, GetParam().value);
  }
}

using S = Decimal::Status;
// The limit itself is allowed, and leading zeros do not count as size. 18446744073709551616 is one
// more than 64 bits can hold, so it must give Range instead of wrapping round to 0. In "12x" with
// 10 the value is too large at the second digit, before the "x" is reached; in "1x99" the "x"
// comes first.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseDecimalTest,
    ::testing::Values(DecimalCase{"0", 0, S::Ok, 0}, DecimalCase{"65535", 65535, S::Ok, 65535},
                      DecimalCase{"0065535", 65535, S::Ok, 65535}, DecimalCase{"65536", 65535, S::Range, 0},
                      DecimalCase{"4294967295", 4294967295u, S::Ok, 4294967295u},
                      DecimalCase{"4294967296", 4294967295u, S::Range, 0},
                      DecimalCase{"18446744073709551615", UINT64_MAX, S::Ok, UINT64_MAX},
                      DecimalCase{"18446744073709551616", UINT64_MAX, S::Range, 0}, DecimalCase{"5", 4, S::Range, 0},
                      DecimalCase{"", 10, S::Syntax, 0}, DecimalCase{"+1", 10, S::Syntax, 0},
                      DecimalCase{"-1", 10, S::Syntax, 0}, DecimalCase{" 1", 10, S::Syntax, 0},
                      DecimalCase{"1 ", 10, S::Syntax, 0},
                      // Whichever fault comes first from the left decides.
                      DecimalCase{"12x", 10, S::Range, 0}, DecimalCase{"1x99", 10, S::Syntax, 0}),
    PrintedName{});

}  // namespace
}  // namespace veltrane
