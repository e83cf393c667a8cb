// Unit tests of pass phrases from a file or a command.
#include "config/passphrase_source.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include "test_support.h"

namespace veltrane {
namespace {

class PassphraseFileTest : public ::testing::Test {
 protected:
  // Writes name in the scratch directory with the given contents and mode; returns its path.
  std::string Write(const std::string& name, const std::string& contents, mode_t mode = 0600) {
    std::string path = dir_.path() + "/" + name;
    std::ofstream(path, std::ios::binary) << contents;
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  }
  ScratchDir dir_{"passfile"};
};

struct FileCase {
  const char* name;
  std::string contents;
  std::string phrase;
};

void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

class PassphraseFileLineTest : public PassphraseFileTest, public ::testing::WithParamInterface<FileCase> {};

// The first line exactly as written, blanks kept, without "\n" or "\r\n".
TEST_P(PassphraseFileLineTest, TakesTheFirstLine) {
  auto [phrase, err] = PassphraseFromFile(Write("p", GetParam().contents));
  ASSERT_FALSE(err) << err.text;
  EXPECT_EQ(phrase, GetParam().phrase);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, PassphraseFileLineTest,
    ::testing::Values(FileCase{"LineEnd", "s3cret pass\n", "s3cret pass"},
                      FileCase{"NoLineEnd", "s3cret", "s3cret"},
                      FileCase{"CarriageReturn", "s3cret\r\nsecond\n", "s3cret"},
                      FileCase{"BlanksKept", "  inner  \t\n", "  inner  \t"},
                      FileCase{"LaterLinesIgnored", "one\ntwo\nthree\n", "one"},
                      FileCase{"EmptyFile", "", ""},
                      FileCase{"EmptyFirstLine", "\nsecond\n", ""},
                      FileCase{"LongLineWithinTheLimit", std::string(kPassphraseSourceLimit, 'x'),
                               std::string(kPassphraseSourceLimit, 'x')}),
    [](const auto& info) { return std::string(info.param.name); });

// A file that others could read, or that is no regular file, is refused with its name and
// never read; the error never carries the contents.
TEST_F(PassphraseFileTest, RefusesWhatIsNotPrivate) {
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {Write("group", "hidden\n", 0640), " is readable by group or others (mode 0640): let only its owner read it"},
      {Write("world", "hidden\n", 0604), " is readable by group or others (mode 0604): let only its owner read it"},
      {Write("long", std::string(kPassphraseSourceLimit + 1, 'x')),
       ": no line end within the first 65536 bytes"},
      {dir_.path(), " is not a regular file"},
  };
  for (const auto& c : cases) {
    auto [phrase, err] = PassphraseFromFile(c.path);
    EXPECT_EQ(err.text, "pass phrase file " + c.path + c.error);
    EXPECT_TRUE(phrase.empty());
  }
  std::string fifo = dir_.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(PassphraseFromFile(fifo).err.text, "pass phrase file " + fifo + " is not a regular file");
  auto missing = PassphraseFromFile(dir_.path() + "/none");
  EXPECT_EQ(missing.err.text, "open pass phrase file " + dir_.path() + "/none: no such file or directory");
  EXPECT_TRUE(IsNotExist(missing.err));
}

struct CommandCase {
  const char* name;
  std::string command;  // "$D" stands for the scratch directory
  std::string phrase;
  std::string error;    // "" = success
};

void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }

class PassphraseCommandTest : public ::testing::TestWithParam<CommandCase> {
 protected:
  static void SetUpTestSuite() {
    dir_ = new ScratchDir("passcmd");
    auto script = [](const std::string& name, const std::string& body) {
      std::string path = dir_->path() + "/" + name;
      std::ofstream(path) << "#!/bin/sh\n" << body;
      ::chmod(path.c_str(), 0700);
    };
    script("prints", "printf '%s\\n' \"$*\"; echo second line\n");
    script("fails", "echo 'would be secret'; exit 3\n");
    script("sleeps", "printf partial; exec sleep 60\n");
    script("silent", "exit 0\n");
    // What the command starts with: no input, and none of our other descriptors ($1).
    script("probe", "if read x; then echo 'input seen'; exit 0; fi\n"
                    "if [ -e /proc/$$/fd/$1 ]; then echo leaked; else echo closed; fi\n");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static inline ScratchDir* dir_ = nullptr;
};

TEST_P(PassphraseCommandTest, FirstLineOrAnErrorWithoutTheOutput) {
  ScopedEnv timeout("VELTRANE_PASSPHRASE_TIMEOUT", "0.3");
  std::string command = GetParam().command;
  for (std::size_t at; (at = command.find("$D")) != std::string::npos;) command.replace(at, 2, dir_->path());
  auto [phrase, err] = PassphraseFromCommand(command);
  std::string error = GetParam().error;
  for (std::size_t at; (at = error.find("$D")) != std::string::npos;) error.replace(at, 2, dir_->path());
  EXPECT_EQ(err.text, error);
  EXPECT_EQ(phrase, GetParam().phrase);
  EXPECT_EQ(err.text.find("secret"), std::string::npos);
  EXPECT_EQ(err.text.find("partial"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, PassphraseCommandTest,
    ::testing::Values(
        CommandCase{"SplitOnBlanksNoShell", "  $D/prints  a\t'b c'  $HOME;x  ", "a 'b c' $HOME;x", ""},
        CommandCase{"SearchedAlongPath", "printf %s\\n found", "found", ""},
        CommandCase{"NoOutputIsAnEmptyPassPhrase", "$D/silent", "", ""},
        CommandCase{"ExitStatusNamed", "$D/fails", "", "pass phrase command \"$D/fails\": exit status 3"},
        CommandCase{"TimedOut", "$D/sleeps", "", "pass phrase command \"$D/sleeps\": timed out after 300 ms"},
        CommandCase{"NotFound", "no-such-command-here x", "",
                    "pass phrase command: exec: \"no-such-command-here\": executable file not found in $PATH"},
        CommandCase{"Blank", " \t ", "", "pass phrase command is empty"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PassphraseCommandTest, StartsWithoutInputAndWithoutOurDescriptors) {
  int fd = ::open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
  ASSERT_GE(fd, 3);
  auto [phrase, err] = PassphraseFromCommand(dir_->path() + "/probe " + std::to_string(fd));
  ::close(fd);
  EXPECT_FALSE(err) << err.text;
  EXPECT_EQ(phrase, "closed");
}

TEST(PassphraseTimeoutTest, OnlyLoweredByTheEnvironment) {
  using std::chrono::milliseconds;
  struct Case {
    const char* value;
    milliseconds want;
  } cases[] = {{nullptr, kPassphraseCommandTimeout}, {"", kPassphraseCommandTimeout}, {"2", milliseconds(2000)},
               {"0.25", milliseconds(250)},           {"0", kPassphraseCommandTimeout}, {"-1", kPassphraseCommandTimeout},
               {"90", kPassphraseCommandTimeout},     {"5s", kPassphraseCommandTimeout}, {"nan", kPassphraseCommandTimeout}};
  for (const auto& c : cases) {
    ScopedEnv env("VELTRANE_PASSPHRASE_TIMEOUT", c.value);
    EXPECT_EQ(PassphraseCommandTimeout(), c.want) << (c.value ? c.value : "(unset)");
  }
}

}  // namespace
}  // namespace veltrane
