// Unit tests of PEM block decoding and encoding.
#include "config/pem.h"

#include <gtest/gtest.h>

#include <string>

namespace veltrane {
namespace {

// "hello world" in base64, and the same split over lines with blanks and tabs inside.
constexpr std::string_view kHelloB64 = "aGVsbG8gd29ybGQ=";

TEST(PemDecodeTest, SkipsTextBeforeAndKeepsTheRest) {
  std::string text = "junk line\nmore junk -----BEGIN X-----\n-----BEGIN TEST-----\naGVsbG8g\n d29y\tbGQ=\r\n"
                     "-----END TEST-----\nafter\n";
  std::string_view rest;
  auto block = DecodePem(text, &rest);
  ASSERT_TRUE(block);
  EXPECT_EQ(block->type, "TEST");
  EXPECT_TRUE(block->headers.empty());
  EXPECT_EQ(block->bytes, "hello world");
  EXPECT_EQ(rest, "after\n");
}

TEST(PemDecodeTest, ReadsHeadersInOrder) {
  std::string text = std::string("-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\n"
                                 "DEK-Info:  AES-128-CBC,00FF \n\n") +
                     std::string(kHelloB64) + "\n-----END RSA PRIVATE KEY-----";
  std::string_view rest = "unset";
  auto block = DecodePem(text, &rest);
  ASSERT_TRUE(block);
  EXPECT_EQ(block->type, "RSA PRIVATE KEY");
  ASSERT_EQ(block->headers.size(), 2u);
  EXPECT_EQ(block->headers[0], (std::pair<std::string, std::string>{"Proc-Type", "4,ENCRYPTED"}));
  EXPECT_EQ(block->headers[1], (std::pair<std::string, std::string>{"DEK-Info", "AES-128-CBC,00FF"}));
  EXPECT_EQ(block->bytes, "hello world");
  EXPECT_EQ(rest, "");
}

TEST(PemDecodeTest, ReadsSeveralBlocksInARow) {
  std::string text = "-----BEGIN A-----\nYQ==\n-----END A-----\n-----BEGIN B-----\nYmI=\n-----END B-----\n"
                     "-----BEGIN C-----\n-----END C-----\ntail";
  std::string_view rest = text;
  std::string seen;
  for (int i = 0; i < 10; ++i) {
    auto block = DecodePem(rest, &rest);
    if (!block) break;
    seen += block->type + "=" + block->bytes + ";";
  }
  EXPECT_EQ(seen, "A=a;B=bb;C=;");
  EXPECT_EQ(rest, "tail");
}

// Each text holds one malformed block before a good one: the search goes on after the
// malformed block's BEGIN line and finds the good one.
struct MalformedCase {
  std::string_view name;
  std::string_view bad;
};

void PrintTo(const MalformedCase& c, std::ostream* os) { *os << c.name; }

class PemMalformedTest : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(PemMalformedTest, SkipsTheBlockAndFindsTheNext) {
  std::string text = std::string(GetParam().bad) + "\n-----BEGIN GOOD-----\nYWJj\n-----END GOOD-----\nz";
  std::string_view rest;
  auto block = DecodePem(text, &rest);
  ASSERT_TRUE(block) << GetParam().name;
  EXPECT_EQ(block->type, "GOOD");
  EXPECT_EQ(block->bytes, "abc");
  EXPECT_EQ(rest, "z");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PemMalformedTest,
    ::testing::Values(MalformedCase{"bad_base64", "-----BEGIN BAD-----\nYW*j\n-----END BAD-----"},
                      MalformedCase{"data_after_padding", "-----BEGIN BAD-----\nYQ==YWJj\n-----END BAD-----"},
                      MalformedCase{"incomplete_group", "-----BEGIN BAD-----\nYWJ\n-----END BAD-----"},
                      MalformedCase{"type_mismatch", "-----BEGIN BAD-----\nYWJj\n-----END OTHER-----"},
                      MalformedCase{"no_dashes_on_begin", "-----BEGIN BAD\nYWJj\n-----END BAD-----"},
                      MalformedCase{"text_after_end", "-----BEGIN BAD-----\nYWJj\n-----END BAD----- x"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PemDecodeTest, NoBlockLeavesTheWholeText) {
  for (std::string_view text : {"", "plain text\n", "-----BEGIN OPEN-----\nYWJj\n", "x -----BEGIN X-----\n"}) {
    std::string_view rest;
    EXPECT_FALSE(DecodePem(text, &rest)) << text;
    EXPECT_EQ(rest, text);
  }
}

TEST(PemEncodeTest, WritesSixtyFourColumnsAndHeaders) {
  PemBlock block{"TEST", {{"DEK-Info", "AES-128-CBC,00"}, {"Proc-Type", "4,ENCRYPTED"}}, std::string(100, 'x')};
  std::string pem = EncodePem(block);
  EXPECT_EQ(pem.substr(0, pem.find("\n\n") + 2),
            "-----BEGIN TEST-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00\n\n");
  // 100 bytes give 136 base64 characters: lines of 64, 64 and 8.
  std::string body = pem.substr(pem.find("\n\n") + 2);
  EXPECT_EQ(body.substr(0, body.find("-----END")),
            body.substr(0, 64) + "\n" + body.substr(65, 64) + "\n" + body.substr(130, 8) + "\n");
  EXPECT_TRUE(pem.ends_with("=\n-----END TEST-----\n"));

  std::string_view rest;
  auto back = DecodePem(pem, &rest);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->type, block.type);
  EXPECT_EQ(back->bytes, block.bytes);
  EXPECT_EQ(back->headers.size(), 2u);
  EXPECT_EQ(rest, "");
}

TEST(PemEncodeTest, RoundTripsEveryLength) {
  std::string data;
  for (int n = 0; n < 200; ++n) {
    PemBlock block{"DATA", {}, data};
    std::string pem = EncodePem(block);
    auto back = DecodePem(pem, nullptr);
    ASSERT_TRUE(back) << n;
    EXPECT_EQ(back->bytes, data) << n;
    data.push_back(static_cast<char>(n * 37 + 11));
  }
}

}  // namespace
}  // namespace veltrane
