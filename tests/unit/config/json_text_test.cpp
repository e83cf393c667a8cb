// Unit tests of the strict JSON reader: what the syntax check accepts, and the cursor.
#include "config/json_text.h"

#include <gtest/gtest.h>

#include <string>

namespace veltrane {
namespace {

struct TextCase {
  const char* name;
  std::string text;
  std::string error;      // "" = accepted
  std::size_t offset = 0;  // of the error
};

void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class CheckJsonTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(CheckJsonTest, AcceptsOneValueOrNamesTheFault) {
  auto err = CheckJson(GetParam().text);
  if (GetParam().error.empty()) {
    EXPECT_FALSE(err.has_value()) << err->what;
    return;
  }
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->what, GetParam().error);
  EXPECT_EQ(err->offset, GetParam().offset);
}

INSTANTIATE_TEST_SUITE_P(
    Documents, CheckJsonTest,
    ::testing::Values(
        TextCase{"EveryKindOfValue", R"( {"a":[1,-0,0.5,1e5,1E+2,-3e-7,true,false,null,"",{}],"b":{"c":[[]]}} )", ""},
        TextCase{"ScalarsAtTheTop", "\t\"x\"\r\n", ""},
        TextCase{"EscapesAndPairs", R"(["\"\\\/\b\f\n\r\t\u00e9\uD83D\uDE00\u0000"])", ""},
        TextCase{"BytesThatAreNotUtf8InStrings", "[\"\xff\xfe\xc3\"]", ""},
        TextCase{"SeparatorsInStrings", "[\"\xe2\x80\xa8\xe2\x80\xa9\"]", ""},
        TextCase{"RepeatedKeys", R"({"a":1,"a":2})", ""},
        TextCase{"Nothing", "", "unexpected end of the text where a value is expected", 0},
        TextCase{"ByteOrderMark", "\xef\xbb\xbf[]", "unexpected byte-order mark (U+FEFF) where a value is expected", 0},
        TextCase{"VerticalTabIsNotWhiteSpace", "\v[]", "unexpected byte 0x0B where a value is expected", 0},
        TextCase{"SecondValue", "[] []", "unexpected '[' after the end of the JSON value", 3},
        TextCase{"NulAfterTheValue", std::string("{}\0x", 4), "unexpected byte 0x00 after the end of the JSON value", 2},
        TextCase{"NulInsideAString", std::string("[\"\0\"]", 5), "unescaped control character 0x00 in a string", 2},
        TextCase{"MinusAlone", "[-]", "invalid number \"-\"", 1},
        TextCase{"Exponent without digits", "[1e]", "invalid number \"1e\"", 1},
        TextCase{"DeepButAllowed", std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']'), ""},
        TextCase{"TooDeep", std::string(kMaxJsonDepth + 1, '['),
                 "arrays and objects nested deeper than 1000 levels", kMaxJsonDepth}),
    [](const auto& info) {
      std::string name = info.param.name;
      std::erase(name, ' ');
      return name;
    });

TEST(JsonCursorTest, ReadsMembersInOrder) {
  std::string text = R"( { "a" : [ 1 , "x\n" , { "t" : true } , null ] , "b" : -12.5e1 , "c" : false } )";
  ASSERT_FALSE(CheckJson(text).has_value());
  JsonCursor cur(text);
  EXPECT_EQ(cur.peek(), JsonKind::Object);
  cur.enter();
  ASSERT_TRUE(cur.more());
  EXPECT_EQ(cur.key(), "a");
  EXPECT_EQ(cur.peek(), JsonKind::Array);
  cur.enter();
  ASSERT_TRUE(cur.more());
  EXPECT_EQ(cur.number(), "1");
  ASSERT_TRUE(cur.more());
  EXPECT_EQ(cur.string(), "x\n");
  ASSERT_TRUE(cur.more());
  EXPECT_EQ(cur.peek(), JsonKind::Object);
  cur.skip();
  ASSERT_TRUE(cur.more());
  EXPECT_EQ(cur.peek(), JsonKind::Null);
  cur.skip();
  EXPECT_FALSE(cur.more());
  ASSERT_TRUE(cur.more());
  EXPECT_EQ(cur.key(), "b");
  EXPECT_EQ(cur.offset(), text.find("-12"));
  EXPECT_EQ(cur.number(), "-12.5e1");
  ASSERT_TRUE(cur.more());
  EXPECT_EQ(cur.key(), "c");
  EXPECT_FALSE(cur.boolean());
  EXPECT_FALSE(cur.more());
  EXPECT_EQ(cur.offset(), text.size());
}

TEST(JsonCursorTest, StopsOnTextThatWasNotChecked) {
  for (std::string text : {"[x", "{\"a\" 1 2", "[[[", "{,,,}"}) {
    JsonCursor cur(text);
    cur.skip();
    EXPECT_LE(cur.offset(), text.size()) << text;
  }
}

}  // namespace
}  // namespace veltrane
