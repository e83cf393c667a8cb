// Unit tests of the session ticket keys file: its lines and reading it as a secret.
#include "config/ticket_keys.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace veltrane {
namespace {

// Keys of bytes 0..79, 100..179 and 0xff repeated.
const std::string kCounting =
    "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+P0BBQkNERUZHSElKS0xNTk8=";
const std::string kHundreds =
    "ZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXp7fH1+f4CBgoOEhYaHiImKi4yNjo+QkZKTlJWWl5iZmpucnZ6foKGio6SlpqeoqaqrrK2ur7CxsrM=";
const std::string kOnes =
    "//////////////////////////////////////////////////////////////////////////////////////////////////////////8=";
// 48 and 81 bytes.
const std::string kShort = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4v";
// 81 bytes encode to 108 characters, as many as the 80 bytes of kCounting take with their padding,
// so only the decoded size tells this key from a good one.
const std::string kLong =
    "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+P0BBQkNERUZHSElKS0xNTk9Q";

struct ParseCase {
  const char* name;
  std::string text;
  std::vector<unsigned char> firstBytes;  // the first byte of each key's name, in order
  std::string error;                      // "" = success
};

// GoogleTest finds this through argument-dependent lookup, so it must stay in the namespace of
// ParseCase; otherwise failures print the struct's raw bytes.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class ParseTicketKeysTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTicketKeysTest, ParsesOrRejects) {
  const ParseCase& c = GetParam();
  auto [keys, err] = ParseTicketKeys(c.text);
  EXPECT_EQ(err.text, c.error);
  // Ends the test on a wrong count, since the loop below indexes keys.keys by the expected size.
  ASSERT_EQ(keys.keys.size(), c.firstBytes.size());
  for (std::size_t i = 0; i < c.firstBytes.size(); ++i) EXPECT_EQ(keys.keys[i].name[0], c.firstBytes[i]) << i;
}

INSTANTIATE_TEST_SUITE_P(
    Files, ParseTicketKeysTest,
    ::testing::Values(
        ParseCase{"OneKey", kCounting + "\n", {0}, ""},
        ParseCase{"OneKeyWithoutLineEnd", kCounting, {0}, ""},
        ParseCase{"ThreeKeysInFileOrder", kHundreds + "\n" + kCounting + "\n" + kOnes + "\n", {100, 0, 0xff}, ""},
        ParseCase{"CommentsBlankLinesAndCarriageReturns",
                  "# rotated daily\n\n  " + kCounting + "  \r\n\t\n# older\n" + kOnes + "\r\n", {0, 0xff}, ""},
        ParseCase{"ShortKey", kCounting + "\n" + kShort + "\n", {}, "line 2 holds 48 bytes, a key is 80"},
        ParseCase{"LongKey", kLong + "\n", {}, "line 1 holds 81 bytes, a key is 80"},
        ParseCase{"NotBase64", "# k\n" + kCounting.substr(0, 10) + "!" + kCounting.substr(11) + "\n", {},
                  "line 2 is not base64"},
        ParseCase{"MissingPadding", kCounting.substr(0, kCounting.size() - 1) + "\n", {}, "line 1 is not base64"},
        ParseCase{"BlankInsideAKey", kCounting.substr(0, 20) + " " + kCounting.substr(20) + "\n", {},
                  "line 1 is not base64"},
        ParseCase{"EmptyFile", "", {}, "it holds no key"},
        ParseCase{"OnlyComments", "# none yet\n\n", {}, "it holds no key"}),
    [](const auto& info) { return std::string(info.param.name); });

// The 80 bytes split as name, HMAC key, AES key.
TEST(ParseTicketKeysLayoutTest, NameThenHmacThenAes) {
  // Byte i of kCounting has the value i, so each value read back is its own offset in the 80
  // bytes: name starts at 0, hmac at 16 and aes at 48.
  auto [keys, err] = ParseTicketKeys(kCounting);
  ASSERT_FALSE(err) << err.text;
  ASSERT_EQ(keys.keys.size(), 1u);
  const TicketKey& k = keys.keys[0];
  for (std::size_t i = 0; i < k.name.size(); ++i) EXPECT_EQ(k.name[i], i);
  for (std::size_t i = 0; i < k.hmac.size(); ++i) EXPECT_EQ(k.hmac[i], 16 + i);
  for (std::size_t i = 0; i < k.aes.size(); ++i) EXPECT_EQ(k.aes[i], 48 + i);
}

class TicketKeysFileTest : public ::testing::Test {
 protected:
  // The stream is a temporary that closes at the end of its statement, so the contents are written
  // before the caller reads them. The chmod follows because a mode such as 0400 could forbid the
  // write, and it sets the bits exactly, whatever the umask.
  std::string Write(const std::string& name, const std::string& contents, mode_t mode = 0600) {
    std::string path = dir_.path() + "/" + name;
    std::ofstream(path, std::ios::binary) << contents;
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  }
  ScratchDir dir_{"ticketkeys"};
};

// What travels on is the key lines alone, without comments and blanks.
TEST_F(TicketKeysFileTest, ReadsTheKeyLinesAlone) {
  auto [lines, err] = ReadTicketKeysFile(Write("k", "# fleet keys\n" + kCounting + "\r\n\n  " + kOnes + "\n"));
  ASSERT_FALSE(err) << err.text;
  // The lines come back trimmed and joined by one newline, with none after the last, and the next
  // check feeds that text to ParseTicketKeys again.
  EXPECT_EQ(lines, kCounting + "\n" + kOnes);
  EXPECT_EQ(ParseTicketKeys(lines).value.keys.size(), 2u);
}

struct RefusedCase {
  const char* name;
  mode_t mode;
  std::string contents;
  std::string tail;  // the error after "ticket keys file PATH"
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

// WithParamInterface adds only the parameter; TestWithParam would bring in a second
// ::testing::Test base beside the fixture's.
class TicketKeysFileRefusedTest : public TicketKeysFileTest, public ::testing::WithParamInterface<RefusedCase> {};

// Every refusal names the file and never shows a key.
TEST_P(TicketKeysFileRefusedTest, NamesTheFile) {
  const RefusedCase& c = GetParam();
  std::string path = Write("k", c.contents, c.mode);
  auto [lines, err] = ReadTicketKeysFile(path);
  EXPECT_EQ(err.text, "ticket keys file " + path + c.tail);
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(err.text.find(kCounting.substr(0, 12)), std::string::npos);
}

// The two mode cases hold a good key, so only the mode can refuse them. Empty has the acceptable
// mode 0400 and fails on its contents. TooLarge is one byte over the limit and all "#", so without
// the size check it would read as a comment and give "it holds no key".
INSTANTIATE_TEST_SUITE_P(
    Files, TicketKeysFileRefusedTest,
    ::testing::Values(
        RefusedCase{"GroupReadable", 0640, kCounting, " is readable by group or others (mode 0640): let only its owner read it"},
        RefusedCase{"WorldReadable", 0604, kCounting, " is readable by group or others (mode 0604): let only its owner read it"},
        RefusedCase{"BadLine", 0600, kCounting + "\n" + kCounting + "x\n", ": line 2 is not base64"},
        RefusedCase{"Empty", 0400, "", ": it holds no key"},
        RefusedCase{"TooLarge", 0600, std::string(kTicketKeysFileLimit + 1, '#'),
                    " is larger than " + std::to_string(kTicketKeysFileLimit) + " bytes"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TicketKeysFileTest, RefusesWhatIsNotARegularFile) {
  auto [lines, err] = ReadTicketKeysFile(dir_.path());
  EXPECT_EQ(err.text, "ticket keys file " + dir_.path() + " is not a regular file");
  // A blocking open of a FIFO for reading waits until a writer appears, and none does here, so a
  // reader that opened it that way would hang this test.
  std::string fifo = dir_.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(ReadTicketKeysFile(fifo).err.text, "ticket keys file " + fifo + " is not a regular file");
}

TEST_F(TicketKeysFileTest, MissingFileNamesIt) {
  std::string path = dir_.path() + "/absent";
  EXPECT_EQ(ReadTicketKeysFile(path).err.text, "open ticket keys file " + path + ": no such file or directory");
}

}  // namespace
}  // namespace veltrane
