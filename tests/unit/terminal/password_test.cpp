// Unit tests of the pass phrase prompt on a pipe and on a terminal.
#include "terminal/password.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace veltrane {
namespace {

volatile sig_atomic_t childEnded = 0;
void onChild(int) { childEnded = 1; }

// Puts fd 0 on the given file for the life of the object and restores it afterwards; the
// prompt side is a pipe whose contents Written() returns. Notes whether a child ended.
class StdinSwap {
 public:
  explicit StdinSwap(int newStdin) {
    saved_ = ::dup(0);
    ::dup2(newStdin, 0);
    ::close(newStdin);
    EXPECT_EQ(::pipe(writer_), 0);
    struct sigaction sa {};
    sa.sa_handler = onChild;
    ::sigaction(SIGCHLD, &sa, &oldChild_);
    childEnded = 0;
  }
  ~StdinSwap() {
    ::sigaction(SIGCHLD, &oldChild_, nullptr);
    ::dup2(saved_, 0);
    ::close(saved_);
    ::close(writer_[0]);
    if (writer_[1] >= 0) ::close(writer_[1]);
  }
  int writer() const { return writer_[1]; }
  std::string Written() {
    ::close(writer_[1]);
    writer_[1] = -1;
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = ::read(writer_[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }

 private:
  int saved_ = -1;
  int writer_[2] = {-1, -1};
  struct sigaction oldChild_ {};
};

// A pipe holding text and then closed, as fd 0.
int PipeOf(std::string_view text) {
  int p[2];
  EXPECT_EQ(::pipe(p), 0);
  EXPECT_EQ(::write(p[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(p[1]);
  return p[0];
}

struct PipedCase {
  std::string_view name;
  std::string_view input;
  std::string_view prompt;
  std::string_view answer;
  std::string_view error;  // "" for none
};

void PrintTo(const PipedCase& c, std::ostream* os) { *os << c.name; }

class GetPasswordPipedTest : public ::testing::TestWithParam<PipedCase> {};

TEST_P(GetPasswordPipedTest, ReadsTheFirstLineWithoutAChild) {
  const auto& c = GetParam();
  StdinSwap swap(PipeOf(c.input));
  auto [answer, err] = GetPassword(c.prompt, swap.writer());
  EXPECT_EQ(answer, c.answer);
  EXPECT_EQ(err.text, c.error);
  EXPECT_EQ(swap.Written(), std::string(c.prompt) + "\n");
  EXPECT_EQ(childEnded, 0) << "a child was started for piped input";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GetPasswordPipedTest,
    ::testing::Values(PipedCase{"first_line_trimmed", " \t my secret \r\nsecond\n", "Enter k pass phrase: ",
                                "my secret", ""},
                      PipedCase{"unicode_space_trimmed", "\u00a0inner  space\u0085\n", "", "inner  space", ""},
                      PipedCase{"only_white_space", "   \n", "> ", "", ""},
                      PipedCase{"no_line_feed", "  partial ", "p: ", "partial", "EOF"},
                      PipedCase{"at_end", "", "p: ", "", "EOF"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GetPasswordTest, ReadsALongLineWholeAndDropsWhatTheReaderTookBeyondIt) {
  std::string longLine(10000, 'x');
  StdinSwap swap(PipeOf(longLine + "\nnext\n"));
  EXPECT_EQ(GetPassword("", swap.writer()).value, longLine);
  // The first reader took "next" in with the end of the long line.
  auto [second, err] = GetPassword("", swap.writer());
  EXPECT_EQ(second, "");
  EXPECT_EQ(err.text, "EOF");
  EXPECT_EQ(swap.Written(), "\n\n");
}

// The null device is a character device: the echo children run (and fail, which does not
// matter), and the read meets the end of input at once.
TEST(GetPasswordTest, TreatsACharacterDeviceAsATerminal) {
  int null = ::open("/dev/null", O_RDWR);
  ASSERT_GE(null, 0);
  int savedErr = ::dup(2);
  ::dup2(null, 2);  // stty's complaints about the device
  {
    StdinSwap swap(::dup(null));
    auto [answer, err] = GetPassword("Enter x pass phrase: ", swap.writer());
    EXPECT_EQ(answer, "");
    EXPECT_EQ(err.text, "EOF");
    EXPECT_EQ(swap.Written(), "Enter x pass phrase: \n");
    EXPECT_EQ(childEnded, 1) << "/bin/stty was not started";
  }
  ::dup2(savedErr, 2);
  ::close(savedErr);
  ::close(null);
}

}  // namespace
}  // namespace veltrane
