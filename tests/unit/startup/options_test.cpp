// Unit tests of the option parser, the option list and the mode exclusivity.
#include "startup/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veltrane {
namespace {

// The option values a row expects, written as the flags that are set and the config text.
struct Want {
  // Everything starts as false, so a row names just the flags it expects. The test compares every
  // field, so a flag that is set by mistake fails the row too.
  bool foreground = false, daemon = false, showPid = false, showcfg = false, passphrase = false, help = false,
       version = false, mono = false, check = false, reload = false;
  std::string config;
};

// The label becomes part of the test's name, so it must be unique within the suite and hold only
// letters, digits and underscores.
struct ParseCase {
  std::string_view label;
  // The arguments come without the program name. The views point at string literals, so they stay
  // valid when the row is copied.
  std::vector<std::string_view> args;
  Want want;
};

// GoogleTest finds this overload by the argument's type and prints the label instead of the raw
// bytes of the row.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.label; }

// Takes one letter per flag: setOnly("CM", "c.json") expects check, mono and the config text, with
// all the rest false.
Want setOnly(std::string_view flags, std::string config = {}) {
  Want w;
  w.config = std::move(config);
  for (char c : flags) {
    switch (c) {
      case 'F': w.foreground = true; break;
      case 'D': w.daemon = true; break;
      case 'P': w.showPid = true; break;
      case 'S': w.showcfg = true; break;
      case 'W': w.passphrase = true; break;
      case 'H': w.help = true; break;
      case 'V': w.version = true; break;
      case 'M': w.mono = true; break;
      case 'C': w.check = true; break;
      case 'R': w.reload = true; break;
      // A mistyped letter is reported as a failure; without this the row would silently expect
      // less than it says.
      default: ADD_FAILURE() << "bad flag letter " << c;
    }
  }
  return w;
}

class ParseArgsValues : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseArgsValues, GivesTheOptionValues) {
  const ParseCase& c = GetParam();
  ParseOutcome out = ParseArgs(c.args);
  // Stops here if the parser wants the program to end, since the values would then say nothing;
  // the parser's own message explains why.
  ASSERT_TRUE(out.proceed) << out.message;
  EXPECT_EQ(out.values.foreground, c.want.foreground);
  EXPECT_EQ(out.values.daemon, c.want.daemon);
  EXPECT_EQ(out.values.showPid, c.want.showPid);
  EXPECT_EQ(out.values.showcfg, c.want.showcfg);
  EXPECT_EQ(out.values.passphrase, c.want.passphrase);
  EXPECT_EQ(out.values.help, c.want.help);
  EXPECT_EQ(out.values.version, c.want.version);
  EXPECT_EQ(out.values.mono, c.want.mono);
  EXPECT_EQ(out.values.check, c.want.check);
  EXPECT_EQ(out.values.reload, c.want.reload);
  EXPECT_EQ(out.values.config, c.want.config);
}

// A boolean takes its value only after an equals sign: in "-mono false --version" the word false
// ends the parsing, so only mono is set. The config option takes the next argument whatever it
// looks like: "--config -- -mono" gives the text "--" and parsing goes on to mono. Only the first
// equals sign splits, so "-config==a=b" gives "=a=b". When an option is repeated, the last one
// wins, even when it is empty or false.
INSTANTIATE_TEST_SUITE_P(
    Syntax, ParseArgsValues,
    ::testing::Values(
        ParseCase{"none", {}, setOnly("")},
        ParseCase{"every_flag_one_or_two_hyphens",
                  {"-foreground", "--daemon", "-show-pid", "--showcfg", "-passphrase", "--help", "-version", "--mono"},
                  setOnly("FDPSWHVM")},
        ParseCase{"true_words", {"-mono=1", "-help=t", "-version=T", "-daemon=TRUE", "-showcfg=true", "-passphrase=True"},
                  setOnly("MHVDSW")},
        ParseCase{"false_words_after_true",
                  {"-mono", "-mono=0", "-help", "-help=f", "-version", "-version=F", "-daemon", "-daemon=FALSE",
                   "-showcfg", "-showcfg=false", "-passphrase", "-passphrase=False"},
                  setOnly("")},
        ParseCase{"false_then_true_last_wins", {"--mono=false", "--mono"}, setOnly("M")},
        ParseCase{"check_with_config_and_mono", {"--check", "-config", "c.json", "-mono"}, setOnly("CM", "c.json")},
        ParseCase{"check_false_word", {"--check=true", "-check=0"}, setOnly("")},
        ParseCase{"reload_with_config", {"-reload", "--config=c.json"}, setOnly("R", "c.json")},
        ParseCase{"bool_never_takes_next", {"-mono", "false", "--version"}, setOnly("M")},
        ParseCase{"config_next_argument", {"-config", "a.json"}, setOnly("", "a.json")},
        ParseCase{"config_next_begins_with_hyphen", {"--config", "--version"}, setOnly("", "--version")},
        ParseCase{"config_next_is_double_hyphen", {"--config", "--", "-mono"}, setOnly("M", "--")},
        ParseCase{"config_equals", {"--config=b.json"}, setOnly("", "b.json")},
        ParseCase{"config_equals_empty", {"-config", "x", "-config="}, setOnly("", "")},
        ParseCase{"config_equals_keeps_later_equals", {"-config==a=b"}, setOnly("", "=a=b")},
        ParseCase{"config_last_wins", {"-config", "one", "--config=two", "-config", "three"}, setOnly("", "three")},
        ParseCase{"double_hyphen_ends", {"-mono", "--", "--version"}, setOnly("M")},
        ParseCase{"word_ends", {"start", "--version"}, setOnly("")},
        ParseCase{"word_after_flag_ends", {"--foreground", "x", "--bogus"}, setOnly("F")},
        ParseCase{"single_hyphen_ends", {"-mono", "-", "--version"}, setOnly("M")},
        ParseCase{"empty_argument_ends", {"", "--version"}, setOnly("")}),
    [](const auto& info) { return std::string(info.param.label); });

// A row for arguments after which the program must not go on. Status 2 goes with a usage error and
// 0 with a request for the option list.
struct FailCase {
  std::string_view label;
  std::vector<std::string_view> args;
  int exitCode;
  std::string_view message;  // "" when only the option list is written
};

void PrintTo(const FailCase& c, std::ostream* os) { *os << c.label; }

class ParseArgsFailures : public ::testing::TestWithParam<FailCase> {};

// The message is compared whole, so a changed quote or hyphen in the text fails the row.
TEST_P(ParseArgsFailures, EndsWithMessageAndStatus) {
  const FailCase& c = GetParam();
  ParseOutcome out = ParseArgs(c.args);
  EXPECT_FALSE(out.proceed);
  EXPECT_EQ(out.exitCode, c.exitCode);
  EXPECT_EQ(out.message, c.message);
}

// Messages about a known or unknown option name it with one hyphen and without its value, so
// "--bogus" is reported as -bogus and "-verbose=3" as -verbose. Syntax errors show the argument as
// it was typed. Names are case-sensitive, and a bad boolean value is quoted with escapes, so a tab
// appears as \t. The short -h ends with status 0 and no message, even when it carries a value.
INSTANTIATE_TEST_SUITE_P(
    Messages, ParseArgsFailures,
    ::testing::Values(
        FailCase{"undefined", {"--verbose"}, 2, "flag provided but not defined: -verbose"},
        FailCase{"undefined_with_value", {"-mono", "-verbose=3"}, 2, "flag provided but not defined: -verbose"},
        FailCase{"undefined_case_differs", {"-Mono"}, 2, "flag provided but not defined: -Mono"},
        FailCase{"config_last", {"--mono", "--config"}, 2, "flag needs an argument: -config"},
        FailCase{"bad_bool", {"-mono=yes"}, 2, "invalid boolean value \"yes\" for -mono: parse error"},
        FailCase{"empty_bool", {"--version="}, 2, "invalid boolean value \"\" for -version: parse error"},
        FailCase{"bool_value_quoted", {"-mono=a\"b\t"}, 2, "invalid boolean value \"a\\\"b\\t\" for -mono: parse error"},
        FailCase{"three_hyphens", {"---mono"}, 2, "bad flag syntax: ---mono"},
        FailCase{"equals_after_one_hyphen", {"-=x"}, 2, "bad flag syntax: -=x"},
        FailCase{"equals_after_two_hyphens", {"--=mono"}, 2, "bad flag syntax: --=mono"},
        FailCase{"first_error_wins", {"--bogus", "---x"}, 2, "flag provided but not defined: -bogus"},
        FailCase{"help_short", {"-h"}, 0, ""},
        FailCase{"help_short_two_hyphens", {"--mono", "--h"}, 0, ""},
        FailCase{"help_short_with_value", {"-h=x"}, 0, ""}),
    [](const auto& info) { return std::string(info.param.label); });

// In byte order -show-pid comes before -showcfg, because the hyphen (0x2D) sorts below the letter
// c (0x63). Only config is followed by a type word, as it alone takes text.
TEST(OptionList, ListsOptionsInByteOrder) {
  EXPECT_EQ(OptionList("./veltrane", true),
            "Usage of ./veltrane:\n"
            "  -check\n    \tCheck the configuration and its files, then exit.\n"
            "  -config string\n    \tSpecify a configuration file.\n"
            "  -daemon\n    \tCreate fork process with configured user and group (internal used).\n"
            "  -foreground\n    \tRunning in the foreground, don't create fork process.\n"
            "  -help\n    \tDisplay the usage.\n"
            "  -mono\n    \tDisable to colorize the output.\n"
            "  -passphrase\n    \tWhether to display pass phrase when displaying configuration.\n"
            "  -reload\n    \tHand the configuration to the serving process through its control socket.\n"
            "  -show-pid\n    \tShow process ID.\n"
            "  -showcfg\n    \tShow current configuration.\n"
            "  -version\n    \tDisplay version information.\n");
}

// Percent signs in the name must come out unchanged. The 19 characters compared are exactly the
// first line up to its colon; with no program name the line shrinks to the 7 characters of
// "Usage:" and its newline.
TEST(OptionList, ProgramNameIsNeverReadAsFormat) {
  EXPECT_EQ(OptionList("/tmp/%d%s", true).substr(0, 19), "Usage of /tmp/%d%s:");
  EXPECT_EQ(OptionList("", false).substr(0, 7), "Usage:\n");
}

TEST(ParseOptions, AppliesValuesToTheGlobals) {
  // Writable arrays, because argv holds pointers to non-const char. The value -x.json belongs to
  // -config in spite of its hyphen, and the word rest ends the parsing, so --help after it has no
  // effect.
  char prog[] = "veltrane", a1[] = "--mono", a2[] = "-config", a3[] = "-x.json", a4[] = "rest", a5[] = "--help";
  char* argv[] = {prog, a1, a2, a3, a4, a5, nullptr};
  ParseOptions(6, argv);
  EXPECT_TRUE(options.mono);
  EXPECT_FALSE(options.help);
  EXPECT_EQ(options.config, "-x.json");
  // The parsed values live in a global, so they are put back for the tests that follow.
  options = Options{};
}

TEST(ParseOptionsDeathTest, WritesMessageAndListThenExits) {
  // Set before the death tests so that the child that runs ParseOptions has the name for its usage
  // line.
  programName = "vt";
  hasProgramName = true;
  char prog[] = "vt", a1[] = "--bogus";
  char* argv[] = {prog, a1, nullptr};
  // The pattern is matched against standard error: the message comes first, then the option list.
  EXPECT_EXIT(ParseOptions(2, argv), ::testing::ExitedWithCode(2),
              "^flag provided but not defined: -bogus\nUsage of vt:\n  -check\n");
  char h[] = "-h";
  char* helpArgv[] = {prog, h, nullptr};
  // With -h there is no message, so the output has to begin with the usage line.
  EXPECT_EXIT(ParseOptions(2, helpArgv), ::testing::ExitedWithCode(0), "^Usage of vt:\n  -check\n");
  programName.clear();
  hasProgramName = false;
}

TEST(ModeOptions, CountsEveryMode) {
  Options o;
  // These three and the config text only adjust what a mode does, so they leave the count at 0.
  o.showPid = o.passphrase = o.mono = true;
  o.config = "x";
  EXPECT_EQ(CountModeOptions(o), 0);
  o.help = true;
  EXPECT_EQ(CountModeOptions(o), 1);
  // Four more modes on top of help: 1 + 4 = 5.
  o.foreground = o.daemon = o.showcfg = o.version = true;
  EXPECT_EQ(CountModeOptions(o), 5);
  o.check = true;
  EXPECT_EQ(CountModeOptions(o), 6);
  o.reload = true;
  EXPECT_EQ(CountModeOptions(o), 7);
}

TEST(ModeOptionsDeathTest, TwoModesAbortWithOne) {
  options = Options{};
  options.help = options.version = true;
  // Turns colour off, since the pattern below is anchored at both ends and would not match with
  // escape sequences around the text.
  options.mono = true;
  EXPECT_EXIT(CheckExclusiveModes(), ::testing::ExitedWithCode(1),
              "^ABORTED: Option --foreground, --daemon, --showcfg, --help, and --version are mutually exclusive\\.\n$");
  options = Options{};
}

}  // namespace
}  // namespace veltrane
