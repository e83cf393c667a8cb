// Unit tests of the plain and coloured JSON display formatter.
#include "terminal/json_display.h"
#include "param_names.h"

#include <gtest/gtest.h>

#include <string>

namespace veltrane {
namespace {

// Shorthands for the expected bytes: the colour sequences as they appear on the terminal.
#define KEY(k) "\033[34m" k "\033[31;1m: \033[0m"
// These macros work by joining adjacent literals, so an argument has to begin and end with a
// string literal; that is why one case writes STR("" + kX130 + "\""). The indentation of a bracket
// belongs inside the coloured span.
#define BR(s) "\033[35;1m" s "\033[0m"
#define STR(s) "\033[38;5;33m" s "\033[0m"
// The colour of numbers and of text that gets no colour of its own. The words true, false and null
// have their own colours only after a key; as array elements they come out in this one.
#define OTHER(s) "\033[38;5;205m" s "\033[0m"
#define BOOL(s) "\033[32m" s "\033[0m"
#define NUL(s) "\033[38;5;209m" s "\033[0m"
// The line feed follows the reset, so the colour of the comma does not run into the next line.
#define COMMA "\033[31;1m,\033[0m\n"
// A value without a comma still gets the separator's span, only empty. The comparison is byte for
// byte, so the expected text has to spell it out.
#define NOCOMMA "\033[31;1m\033[0m\n"
// A closing bracket and its comma have no reset between them, unlike BR followed by COMMA, which
// is what "[]" after a key gives. BR and COMMA therefore cannot stand in for this one.
#define CLOSE(s) "\033[35;1m" s "\033[31;1m,\033[0m\n"

// One input checked in both forms. The fields own their text because the long cases are put
// together with operator+, and a view would point into a temporary that is gone when the test
// runs.
struct FormatCase {
  // Ends up in the test's name, so it may hold only letters, digits and underscores, and no two
  // cases of the table may share it.
  std::string name;
  std::string input;
  std::string plain;   // PlainJSON(input, 120)
  std::string colour;  // ColorJSON(input, "", 120)
};

// GoogleTest looks this up in the namespace of the type. It keeps a failure report to the case's
// name instead of a dump of the struct's bytes.
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

class FormatJSONTest : public ::testing::TestWithParam<FormatCase> {};

// One line feed is added even when the input already ends with one, as in TabIndentation; empty
// input gives a lone "\n".
TEST_P(FormatJSONTest, Plain) { EXPECT_EQ(PlainJSON(GetParam().input, 120), GetParam().plain); }

// Each line ends with its own line feed and one more closes the whole text, hence the extra "\n"
// at the end of every expected colour string.
TEST_P(FormatJSONTest, Coloured) { EXPECT_EQ(ColorJSON(GetParam().input, "", 120), GetParam().colour); }

// Sized to fill a line exactly at width 120. The value of "custom" starts at column 14, which
// leaves 120 - 14 - 2 = 104 bytes: the opening quote and these 103 letters.
const std::string kA103(103, 'a');
// A continuation line is indented by 15, which leaves 120 - 15 - 2 = 103 bytes, so this run fills
// the second line and kC50 lands on the third.
const std::string kB103(103, 'b');
const std::string kC50(50, 'c');
// An array element is measured with its own indentation, but against the column of the last key's
// value. After "ca" that is 10, so the budget is 120 - 10 - 2 = 108 bytes: 8 blanks, the quote and
// these 99 letters. What is left goes below, indented by 11.
const std::string kD99(99, 'd');
// Longer than the width of 120, to show that a string with an escaped line feed is split at that
// point and not wrapped as well.
const std::string kX130(130, 'x');
// Column 14 plus one, which puts continued text under the first character after the opening quote.
const std::string kLead15(15, ' ');

// How a line is coloured depends on the lines before it. After a key with "[" the lines count as
// elements, so "# x" gets the element colour, while "// note" outside an array gets the comment
// colour. Tabs do not count as indentation here: "]" after a tab does not end the array and is
// coloured like a value.
INSTANTIATE_TEST_SUITE_P(
    Shapes, FormatJSONTest,
    ::testing::Values(
        FormatCase{"EmptyContainersAfterKeys",
                   "{\n"
                   "    \"a\": [],\n"
                   "    \"b\": {},\n"
                   "    \"c\": 5\n"
                   "}",
                   "{\n"
                   "    \"a\": [],\n"
                   "    \"b\": {},\n"
                   "    \"c\": 5\n"
                   "}\n",
                   BR("{") "\n"
                   KEY("    \"a\"") BR("[]") COMMA
                   KEY("    \"b\"") BR("{}") COMMA
                   KEY("    \"c\"") OTHER("5") NOCOMMA
                   BR("}") "\n"
                   "\n"},
        FormatCase{"WordsAfterKeysAndAsElements",
                   "{\n"
                   "    \"tls\": true,\n"
                   "    \"x\": null,\n"
                   "    \"y\": false,\n"
                   "    \"list\": [\n"
                   "        true,\n"
                   "        false,\n"
                   "        null\n"
                   "    ]\n"
                   "}",
                   "{\n"
                   "    \"tls\": true,\n"
                   "    \"x\": null,\n"
                   "    \"y\": false,\n"
                   "    \"list\": [\n"
                   "        true,\n"
                   "        false,\n"
                   "        null\n"
                   "    ]\n"
                   "}\n",
                   BR("{") "\n"
                   KEY("    \"tls\"") BOOL("true") COMMA
                   KEY("    \"x\"") NUL("null") COMMA
                   KEY("    \"y\"") BOOL("false") COMMA
                   KEY("    \"list\"") BR("[") "\n"
                   OTHER("        true") COMMA
                   OTHER("        false") COMMA
                   OTHER("        null") NOCOMMA
                   BR("    ]") "\n"
                   BR("}") "\n"
                   "\n"},
        FormatCase{"ArrayOfObjects",
                   "{\n"
                   "    \"certs\": [\n"
                   "        {\n"
                   "            \"cert\": \"a.pem\"\n"
                   "        },\n"
                   "        {\n"
                   "            \"cert\": \"b.pem\"\n"
                   "        }\n"
                   "    ],\n"
                   "    \"n\": 1\n"
                   "}",
                   "{\n"
                   "    \"certs\": [\n"
                   "        {\n"
                   "            \"cert\": \"a.pem\"\n"
                   "        },\n"
                   "        {\n"
                   "            \"cert\": \"b.pem\"\n"
                   "        }\n"
                   "    ],\n"
                   "    \"n\": 1\n"
                   "}\n",
                   BR("{") "\n"
                   KEY("    \"certs\"") BR("[") "\n"
                   // The first element's "{" is read as an element and closes the element mode.
                   BR("        {") NOCOMMA
                   KEY("            \"cert\"") STR("\"a.pem\"") NOCOMMA
                   CLOSE("        }")
                   BR("        {") "\n"
                   KEY("            \"cert\"") STR("\"b.pem\"") NOCOMMA
                   BR("        }") "\n"
                   CLOSE("    ]")
                   KEY("    \"n\"") OTHER("1") NOCOMMA
                   BR("}") "\n"
                   "\n"},
        FormatCase{"ArrayOfStringsWithSeparatorInside",
                   "{\n"
                   "    \"ca\": [\n"
                   "        \"a: b\",\n"
                   "        \"c\"\n"
                   "    ]\n"
                   "}",
                   "{\n"
                   "    \"ca\": [\n"
                   "        \"a: b\",\n"
                   "        \"c\"\n"
                   "    ]\n"
                   "}\n",
                   BR("{") "\n"
                   KEY("    \"ca\"") BR("[") "\n"
                   STR("        \"a: b\"") COMMA
                   STR("        \"c\"") NOCOMMA
                   BR("    ]") "\n"
                   BR("}") "\n"
                   "\n"},
        FormatCase{"HtmlEscapesShownAsCharacters",
                   "    \"custom\": \"a \\u003c b \\u0026\\u0026 c \\u003e d \\u003C\",",
                   "    \"custom\": \"a < b && c > d \\u003C\",\n",
                   KEY("    \"custom\"") STR("\"a < b && c > d \\u003C\"") COMMA "\n"},
        FormatCase{"EscapedLineFeedsSplitAtTheValue",
                   "    \"custom\": \"one\\ntwo \\u0026\\nthree\",\n"
                   "    \"ca\": [\n"
                   "        \"e\\n" + kX130 + "\"\n"
                   "    ]",
                   "    \"custom\": \"one\n" +
                       kLead15 + "two &\n" +
                       kLead15 + "three\",\n"
                       "    \"ca\": [\n"
                       "        \"e\n"
                       "         " + kX130 + "\"\n"
                       "    ]\n",
                   KEY("    \"custom\"") STR("\"one") "\n" +
                       kLead15 + STR("two &") "\n" +
                       kLead15 + STR("three\"") COMMA
                       KEY("    \"ca\"") BR("[") "\n"
                       STR("        \"e") "\n"
                       "         " STR("" + kX130 + "\"") NOCOMMA
                       BR("    ]") "\n"
                       "\n"},
        FormatCase{"LongStringWrappedAtTheWidth",
                   "    \"custom\": \"" + kA103 + kB103 + kC50 + "\"",
                   "    \"custom\": \"" + kA103 + " \n" +
                       kLead15 + kB103 + " \n" +
                       kLead15 + kC50 + "\"\n",
                   KEY("    \"custom\"") "\033[38;5;33m\"" + kA103 + " \n" +
                       kLead15 + kB103 + " \n" +
                       kLead15 + kC50 + "\"\033[0m" NOCOMMA "\n"},
        FormatCase{"ElementWrappedWithTheLastKeyColumn",
                   "    \"ca\": [\n"
                   "        \"" + kD99 + "ddddddddddd\"\n"
                   "    ]",
                   "    \"ca\": [\n"
                   "        \"" + kD99 + " \n"
                   "           ddddddddddd\"\n"
                   "    ]\n",
                   KEY("    \"ca\"") BR("[") "\n"
                   "\033[38;5;33m        \"" + kD99 + " \n"
                   "           ddddddddddd\"\033[0m" NOCOMMA
                   BR("    ]") "\n"
                   "\n"},
        FormatCase{"CommentLinesAndCommentsAsElements",
                   "{\n"
                   "    // note\n"
                   "#top\n"
                   "    \"a\": [\n"
                   "        # x,\n"
                   "        1\n"
                   "    ]\n"
                   "}",
                   "{\n"
                   "    // note\n"
                   "#top\n"
                   "    \"a\": [\n"
                   "        # x,\n"
                   "        1\n"
                   "    ]\n"
                   "}\n",
                   BR("{") "\n"
                   "\033[37m    // note\033[0m\n"
                   "\033[37m#top\033[0m\n"
                   KEY("    \"a\"") BR("[") "\n"
                   OTHER("        # x") COMMA
                   OTHER("        1") NOCOMMA
                   BR("    ]") "\n"
                   BR("}") "\n"
                   "\n"},
        FormatCase{"TabIndentation",
                   "{\n"
                   "\t\"a\": 1,\n"
                   "\t# note\n"
                   "\t\"b\": [\n"
                   "\t\t2\n"
                   "\t]\n"
                   "\t{\n"
                   "}\n",
                   "{\n"
                   "\t\"a\": 1,\n"
                   "\t# note\n"
                   "\t\"b\": [\n"
                   "\t\t2\n"
                   "\t]\n"
                   "\t{\n"
                   "}\n"
                   "\n",
                   BR("{") "\n"
                   KEY("\t\"a\"") OTHER("1") COMMA
                   OTHER("\t# note") NOCOMMA
                   KEY("\t\"b\"") BR("[") "\n"
                   OTHER("\t\t2") NOCOMMA
                   OTHER("\t]") NOCOMMA
                   BR("\t{") NOCOMMA
                   BR("}") "\n"
                   // The input's final line feed leaves an empty last line.
                   OTHER("") NOCOMMA
                   "\n"},
        FormatCase{"EmptyInput", "", "\n", OTHER("") NOCOMMA "\n"}),
    [](const ::testing::TestParamInfo<FormatCase>& info) { return info.param.name; });

// The second argument is the colour number of the keys: "36" gives \033[36m where KEY has 34. The
// separator and the value keep their colours.
TEST(ColorJSONTest, UsesTheGivenKeyColour) {
  EXPECT_EQ(ColorJSON("\"k\": 1", "36", 120), "\033[36m\"k\"\033[31;1m: \033[0m" OTHER("1") NOCOMMA "\n");
}

struct WrapCase {
  std::string name;
  std::string text;
  // Where the text starts on its line. The first line holds width - column - 2 bytes; later lines
  // are indented by column + 1, with the column capped at half the width first.
  std::int32_t column;
  // Zero turns wrapping off and leaves real line feeds as they are. A negative width does not: it
  // leaves no room, so each line takes one byte.
  std::int32_t width;
  // Written after the blank that precedes each break, and not counted in the budget: at column 2
  // and width 10, "abcdef" already uses all 6 bytes before " |" is added.
  std::string suffix;
  std::string expected;
};

void PrintTo(const WrapCase& c, std::ostream* os) { *os << c.name; }

class MultiLinesTest : public ::testing::TestWithParam<WrapCase> {};

TEST_P(MultiLinesTest, Wraps) {
  const WrapCase& c = GetParam();
  EXPECT_EQ(multiLines(c.text, c.column, c.width, c.suffix), c.expected);
}

// Column 80 at width 120 leaves 38 bytes at first, then the cap of 60 gives an indent of 61.
// Column 200 makes the first budget negative, and one byte is still written so that the text
// advances. A budget of exactly 0 writes none: column 0 at width 2 starts with an empty line, and
// the next budget, 2 - 1 - 2 = -1, gives one byte a line. A real line feed turns into a backslash
// and an n with a break after it, even where the rest would fit.
INSTANTIATE_TEST_SUITE_P(
    Budgets, MultiLinesTest,
    ::testing::Values(
        WrapCase{"ZeroWidthKeepsText", std::string(300, 'z') + "\nq", 14, 0, "", std::string(300, 'z') + "\nq"},
        WrapCase{"FitsTheFirstBudget", std::string(104, 'f'), 14, 120, "", std::string(104, 'f')},
        WrapCase{"OneByteOver", std::string(104, 'f') + "g", 14, 120, "",
                 std::string(104, 'f') + " \n" + std::string(15, ' ') + "g"},
        WrapCase{"SuffixBeforeEveryBreak", "abcdefghijklmnop", 2, 10, "|", "abcdef |\n   ghijk |\n   lmnop"},
        WrapCase{"RealLineFeedsBecomeEscapes", "ab\ncd", 2, 10, "", "ab\\n \n   cd"},
        WrapCase{"IndentCappedAtHalfTheWidth", std::string(40, 'h'), 80, 120, "",
                 std::string(38, 'h') + " \n" + std::string(61, ' ') + "hh"},
        WrapCase{"NegativeFirstBudget", "abc", 200, 120, "", "a \n" + std::string(61, ' ') + "bc"},
        WrapCase{"ZeroFirstBudgetAndNoContinuationRoom", "abc", 0, 2, "", " \n a \n b \n c"},
        WrapCase{"NegativeWidth", "abc", 0, -4, "", "a \nb \nc"},
        WrapCase{"EmptyText", "", 30, 40, "", ""}),
    [](const ::testing::TestParamInfo<WrapCase>& info) { return info.param.name; });

struct EscapeCase {
  std::string_view text;
  std::string_view expected;
};

void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.text; }

class DecodeEscapeTextTest : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(DecodeEscapeTextTest, Decodes) { EXPECT_EQ(decodeEscapeText(GetParam().text), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(Escapes, DecodeEscapeTextTest,
                         ::testing::Values(EscapeCase{R"(\u0026\u003c\u003e)", "&<>"},
                                           EscapeCase{R"(x \u003C \u003E)", R"(x \u003C \u003E)"},
                                           EscapeCase{R"(\\u0026)", R"(\&)"},
                                           EscapeCase{R"(\u0026amp\u00)", R"(&amp\u00)"},
                                           EscapeCase{R"(\u0022)", R"(\u0022)"},
                                           EscapeCase{"", ""}), PrintedName{});

}  // namespace
}  // namespace veltrane
