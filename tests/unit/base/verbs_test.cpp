// Unit tests of the verbs formatter.
#include "base/verbs.h"

#include <gtest/gtest.h>

#include <string>

namespace veltrane {
namespace {

// Compares what Format returns with the expected text, one table row per case. A row stores its
// format next to a function pointer that calls Format with that row's arguments, so a single test
// body serves rows whose arguments differ in number and type. The label names the generated test
// and also stands for the row when a failure is printed.
struct VerbCase {
  std::string_view label;
  std::string_view format;
  // A plain function pointer accepts only a lambda without captures, so the format is handed in as
  // a parameter while the arguments are written inside the lambda.
  std::string (*fill)(std::string_view);
  std::string_view want;
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of VerbCase;
// without it a failing row is shown as raw bytes.
void PrintTo(const VerbCase& c, std::ostream* os) { *os << c.label; }

// Each row builds its own argument list; an initializer list cannot sit in a table.
#define ROW(label, format, args, want) \
  VerbCase { label, format, [](std::string_view f) { return Format(f, args); }, want }
// The parentheses of A carry the commas through ROW as one macro argument: A("a", "b", 7) becomes
// {"a", "b", 7}, and A() an empty list.
#define A(...) {__VA_ARGS__}

class FormatTest : public ::testing::TestWithParam<VerbCase> {};

TEST_P(FormatTest, FillsTheVerbs) { EXPECT_EQ(GetParam().fill(GetParam().format), GetParam().want); }

// A literal is split, as in "\xa0" "b", where the next letter would otherwise be read as another
// hex digit. The string_view with length 3 keeps the final NUL in the argument.
INSTANTIATE_TEST_SUITE_P(
    Verbs, FormatTest,
    ::testing::Values(
        ROW("no_verbs", "plain text.", A(), "plain text."),
        ROW("s_text", "<%s>", A("a b"), "<a b>"),
        ROW("s_int", "%s", A(12), "12"),
        ROW("d_negative", "port %d.", A(-8080), "port -8080."),
        ROW("d_64_bit", "%d", A(9223372036854775807LL), "9223372036854775807"),
        ROW("v_text_and_int", "%v/%v", A("x", 3), "x/3"),
        ROW("plus_v", "%+v", A("{User: Tunnels:[]}"), "{User: Tunnels:[]}"),
        ROW("q_plain", "%q", A("abc"), "\"abc\""),
        ROW("q_escapes", "%q", A("a\"b\\c\n\t\r\a\b\f\v"), "\"a\\\"b\\\\c\\n\\t\\r\\a\\b\\f\\v\""),
        ROW("q_controls_hex", "%q", A(std::string_view("\x01\x7f\0", 3)), "\"\\x01\\x7f\\x00\""),
        ROW("q_utf8_kept", "%q", A("h\xc3\xa9llo \xe2\x82\xac"), "\"h\xc3\xa9llo \xe2\x82\xac\""),
        ROW("q_bad_utf8_hex", "%q", A("\xff\xc3"), "\"\\xff\\xc3\""),
        ROW("q_c1_controls_escaped", "%q", A("a\xc2\x9b[0m\xc2\x85"), "\"a\\u009b[0m\\u0085\""),
        // What a terminal does not show is escaped too, so nothing the operator typed hides.
        ROW("q_no_break_space", "%q", A("a\xc2\xa0" "b"), "\"a\\u00a0b\""),
        ROW("q_zero_width_space", "%q", A("user\xe2\x80\x8b"), "\"user\\u200b\""),
        ROW("q_direction_marks", "%q", A("\xe2\x80\x8e\xe2\x80\x8f\xe2\x80\xae" "ab"),
            "\"\\u200e\\u200f\\u202eab\""),
        ROW("q_separators_and_bom", "%q", A("\xe2\x80\xa8\xe2\x80\xa9\xef\xbb\xbf\xc2\xad\xe3\x80\x80"),
            "\"\\u2028\\u2029\\ufeff\\u00ad\\u3000\""),
        ROW("q_tag_beyond_first_plane", "%q", A("x\xf3\xa0\x80\x81"), "\"x\\U000e0001\""),
        ROW("q_visible_neighbours_kept", "%q", A("\xc2\xa1\xe2\x80\x90\xf0\x9f\x98\x80"),
            "\"\xc2\xa1\xe2\x80\x90\xf0\x9f\x98\x80\""),
        ROW("q_empty", "%q", A(""), "\"\""),
        ROW("c_ascii", "%c[0m", A(27), "\033[0m"),
        ROW("c_two_bytes", "%c", A(0xe9), "\xc3\xa9"),
        ROW("c_four_bytes", "%c", A(0x1F600), "\xf0\x9f\x98\x80"),
        ROW("c_invalid_replaced", "%c", A(0xD800), "\xef\xbf\xbd"),
        ROW("percent", "100%% of %d%%", A(5), "100% of 5%"),
        ROW("percent_s_literal", "%%s", A(), "%s"),
        ROW("missing", "%s and %d", A("one"), "one and %!d(MISSING)"),
        ROW("missing_all", "%q%v", A(), "%!q(MISSING)%!v(MISSING)"),
        ROW("extra", "%s", A("a", "b", 7), "a%!(EXTRA b, 7)"),
        ROW("extra_without_verbs", "x", A(1), "x%!(EXTRA 1)"),
        ROW("argument_never_a_format", "%s", A("%d%s%%"), "%d%s%%"),
        ROW("unknown_verb", "%x", A("t"), "%!x(t)"),
        ROW("trailing_percent", "50%", A(), "50%")),
    [](const auto& info) { return std::string(info.param.label); });

#undef ROW
#undef A

}  // namespace
}  // namespace veltrane
