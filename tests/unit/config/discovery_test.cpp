// Unit tests of reading and finding the configuration, and of the home and executable directories.
#include "config/discovery.h"

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/globals.h"
#include "config/preprocess.h"
#include "test_support.h"

namespace veltrane {
namespace {

// Runs the configuration readers and directory lookups on real files in a scratch directory and
// compares results and error texts exactly. TempDir gives the fixtures that directory, a writer
// for files and a writer for shell scripts that replace system commands once PATH points at bin.
// The tests also change process-wide state: environment variables, the working directory and
// globals such as programName, options and config. What a fixture saves in SetUp it puts back in
// TearDown, so the next test in the same process starts from the old state.
class TempDir : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running; with an empty dir_ the files would
  // be written to the root directory, such as /c.json.
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }

  // Creates missing parent directories, replaces a file of the same name and returns the full
  // path, so a call can stand inside a table row.
  std::string write(const std::string& name, const std::string& text, mode_t mode = 0644) {
    std::string path = dir_ + "/" + name;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // The temporary stream is closed at the end of this statement, so the text is complete on disk
    // before the mode is set and before a script is run.
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
    return path;
  }

  // An executable stand-in for a system command.
  void command(const std::string& name, const std::string& script) { write("bin/" + name, "#!/bin/sh\n" + script, 0755); }

  // Must be declared before dir_, whose initializer calls path() on it.
  ScratchDir scratch_{"discovery"};
  std::string dir_ = scratch_.path();
};

// ---- ReadConfigFile ----

using ReadConfigFileTest = TempDir;

// The key is spelled "Tunnels" here and "tunnels" in other tests; both fill the same field.
TEST_F(ReadConfigFileTest, ReadsPreprocessesAndDecodes) {
  std::string path = write("c.json", "# comment\n{\"user\": \"u\", \"Tunnels\": [{\"listen\": {\"port\": 8443}}]}\n");
  Config c;
  Error err = ReadConfigFile(c, path);
  ASSERT_FALSE(err) << err.text;
  EXPECT_EQ(c.User, "u");
  // Fatal, because front() below needs a list that is set and not empty.
  ASSERT_TRUE(c.Tunnels && c.Tunnels->size() == 1);
  EXPECT_EQ(c.Tunnels->front().Listen.Port, 8443);
}

TEST_F(ReadConfigFileTest, ErrorsComeBackUnchanged) {
  std::filesystem::create_directory(dir_ + "/d.json");
  struct Case {
    std::string path;
    std::string text;
    // The errno of the failed system call, 0 when the error comes from a check or from the
    // decoder.
    int errnum;
  };
  std::string missing = dir_ + "/missing.json";
  // The include name is resolved against the directory of the including file, so the error names
  // gone.json inside dir_ and not in the working directory.
  std::string include = write("inc.json", "{\n%gone.json\n}\n");
  // The column is that of the offending value: in port.json the key "port" covers columns 24 to
  // 29, the colon is 30 and the opening quote of "443" is 31. The files of the later rows are
  // written while this list is being built.
  for (const Case& c : {Case{missing, "stat " + missing + ": no such file or directory", ENOENT},
                        Case{dir_ + "/d.json", dir_ + "/d.json isn't a file", 0},
                        Case{include, "stat " + dir_ + "/gone.json: no such file or directory", ENOENT},
                        Case{write("empty.json", ""), "json: unexpected end of input: the text holds no JSON value", 0},
                        Case{write("port.json", R"({"tunnels":[{"listen":{"port":"443"}}]})"),
                             R"(json: cannot read "tunnels[0].listen.port" in line 1, column 31 of file )" + dir_ +
                                 "/port.json: a string where an integer is expected",
                             0}}) {
    Config cfg;
    Error err = ReadConfigFile(cfg, c.path);
    ASSERT_TRUE(err) << c.path;
    EXPECT_EQ(err.text, c.text);
    EXPECT_EQ(err.errnum, c.errnum) << c.path;
    EXPECT_EQ(IsNotExist(err), c.errnum == ENOENT) << c.path;
  }
}

// Anything but a regular file of at most 16 MiB is refused at once, as the configuration and
// as an include: a device would be read without end, a FIFO would wait for a writer.
TEST_F(ReadConfigFileTest, OnlyRegularFilesOfBoundedSize) {
  std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string big = dir_ + "/big.json";
  // Grows the two-byte file to one byte over the limit without writing 16 MiB of text.
  std::filesystem::resize_file(write("big.json", "{}"), kMaxConfigFileBytes + 1);
  // Exactly at the limit: two bytes of JSON and the rest blanks, which the decoder skips, so this
  // file has to read without error.
  write("exact.json", "{}" + std::string(kMaxConfigFileBytes - 2, ' '));
  struct Case {
    std::string target;
    std::string error;  // "" = reads
  };
  for (const Case& c : {Case{"/dev/zero", "/dev/zero isn't a regular file"}, Case{"/dev/null", "/dev/null isn't a regular file"},
                        Case{fifo, fifo + " isn't a regular file"},
                        Case{big, big + " is larger than 16 MiB, the most such a file may hold"},
                        Case{dir_ + "/exact.json", ""}}) {
    // Each target is read directly and then through an inc.json that is rewritten each time. The
    // expected error is the same, so it names the refused target and not the file that includes
    // it.
    for (bool asInclude : {false, true}) {
      std::string path = asInclude ? write("inc.json", "%" + c.target + "\n") : c.target;
      Config cfg;
      Error err = ReadConfigFile(cfg, path);
      EXPECT_EQ(err.text, c.error) << path << " including " << c.target;
    }
  }
}

// Every key that matches no field is told with its path as the file writes it and the file,
// line and column where it stands, also inside included files.
TEST_F(ReadConfigFileTest, UnknownKeysWithTheirPlaces) {
  // This text ends with a comma because it is pasted into the array of main.json, where it becomes
  // tunnels[0] and pushes the tunnel written there to tunnels[1].
  write("d/tunnel.json", "  {\"listen\": {\"adress\": \"::1\",\n    \"Port\": 443}, \"conect\": {}},\n");
  std::string main = write("d/main.json",
                           "# typos\n{\"usr\": \"u\",\n \"tunnels\": [\n%tunnel.json\n  {\"listen\": {\"certs\": "
                           "[{\"cert\": \"c\", \"passwd\": \"x\"}]}}],\n \"extra\": {\"a\": 1}}\n");
  Config cfg;
  std::vector<UnknownKey> unknown;
  Error err = ReadConfigFile(cfg, main, &unknown);
  ASSERT_FALSE(err) << err.text;
  struct Want {
    std::string path;
    // Index of the tunnel the key stands in, -1 for a key outside the tunnels.
    std::int32_t tunnel;
    std::string file;
    std::int32_t line;
    std::int64_t column;
  };
  std::string inc = dir_ + "/d/tunnel.json";
  // Listed in reading order, with lines and columns counted from 1 within the file that holds the
  // key. In tunnel.json two blanks, {"listen":, a blank and { fill columns 1 to 14, so "adress"
  // starts at 15. An unknown object is told once: "extra" is listed, the "a" inside it is not.
  std::vector<Want> want = {{"usr", -1, main, 2, 2},
                            {"tunnels[0].listen.adress", 0, inc, 1, 15},
                            {"tunnels[0].conect", 0, inc, 2, 19},
                            {"tunnels[1].listen.certs[0].passwd", 1, main, 5, 39},
                            {"extra", -1, main, 6, 2}};
  // Fatal, so that the loop does not index past the end of unknown.
  ASSERT_EQ(unknown.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(unknown[i].path, want[i].path);
    EXPECT_EQ(unknown[i].tunnel, want[i].tunnel) << want[i].path;
    EXPECT_EQ(unknown[i].file, want[i].file) << want[i].path;
    EXPECT_EQ(unknown[i].line, want[i].line) << want[i].path;
    EXPECT_EQ(unknown[i].column, want[i].column) << want[i].path;
  }
  // The misspelled neighbours do not stop the known key from being decoded, here spelled "Port".
  EXPECT_EQ(cfg.Tunnels->front().Listen.Port, 443);
}

// Decode errors name the file and line the operator wrote, not the joined text.
TEST_F(ReadConfigFileTest, DecodeErrorsPointAtTheIncludedFile) {
  write("d/b.json", "// second tunnel\n  {\"listen\": {\"address\": \"::1\",\n      \"port\": \"443\"}},\n");
  // The stray 2 is at column 25, after the 1 at column 23.
  write("d/c.json", "  {\"listen\": {\"port\": 1 2}}\n");
  std::string b = write("d/main-b.json", "{\"tunnels\": [\n  {},\n%b.json\n  {}]}\n");
  std::string c = write("d/main-c.json", "{\"tunnels\": [\n%c.json\n]}\n");
  Config cfg;
  EXPECT_EQ(ReadConfigFile(cfg, b).text, "json: cannot read \"tunnels[1].listen.port\" in line 3, column 15 of file " +
                                             dir_ + "/d/b.json: a string where an integer is expected");
  EXPECT_EQ(ReadConfigFile(cfg, c).text, "json: syntax error in line 1, column 25 of file " + dir_ +
                                             "/d/c.json: unexpected '2' where ',' or '}' is expected");
}

// ---- HomeDir ----

struct HomeCase {
  const char* name;
  const char* getent;  // script of the stand-in, nullptr: no getent on PATH
  const char* sh;      // likewise for sh
  std::string home;
  std::string error;   // "" = success
};

void PrintTo(const HomeCase& c, std::ostream* os) { *os << c.name; }

// TempDir already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class HomeDirTest : public TempDir, public ::testing::WithParamInterface<HomeCase> {};

TEST_P(HomeDirTest, FromTheUserDatabaseOrTheShell) {
  const HomeCase& c = GetParam();
  if (c.getent != nullptr) command("getent", c.getent);
  if (c.sh != nullptr) command("sh", c.sh);
  // Makes the directory also for rows that write no command, so PATH names an existing, empty
  // directory.
  std::filesystem::create_directories(dir_ + "/bin");
  ScopedEnv home("HOME", nullptr);
  // With bin as the only entry, the system's own getent and sh cannot be found. The scripts still
  // run, since their first line names /bin/sh by its full path.
  ScopedEnv path("PATH", (dir_ + "/bin").c_str());
  auto [got, err] = HomeDir();
  EXPECT_EQ(err.text, c.error);
  EXPECT_EQ(got, c.home);
}

// The home directory is the sixth field between colons, and an empty one still counts as success.
// A missing getent, blank output or fewer than six fields lead on to the shell, but a getent that
// fails ends the lookup with its exit status, so '/never' is not returned. Trimming applies to the
// output as a whole: the inner field " /h " keeps its blanks.
INSTANTIATE_TEST_SUITE_P(
    Lookups, HomeDirTest,
    ::testing::Values(
        HomeCase{"SixthFieldOfTheEntry", "printf 'u:x:1:2:G, e:/home/u:/bin/sh\\n'", nullptr, "/home/u", ""},
        HomeCase{"AsksForTheRealUserId", "printf 'u:x:1:2:g:%s-%s:/bin/sh' \"$1\" \"$2\"", nullptr,
                 "passwd-" + std::to_string(::getuid()), ""},
        HomeCase{"TrimsLineEndsAndBlanksOnly", "printf ' \\t\\r\\nu:x:1:2:g: /h :sh \\r\\n'", nullptr, " /h ", ""},
        HomeCase{"SeventhFieldHoldsTheRest", "printf 'a:b:c:d:e:f:g:h:i'", nullptr, "f", ""},
        HomeCase{"EmptyHomeField", "printf 'a:b:c:d:e::g'", nullptr, "", ""},
        HomeCase{"SixFieldsAreEnough", "printf 'a:b:c:d:e:'", nullptr, "", ""},
        HomeCase{"FiveFieldsGoOnToTheShell", "printf 'a:b:c:d:e'", "printf '/from/sh\\n'", "/from/sh", ""},
        HomeCase{"BlankEntryGoesOnToTheShell", "printf ' \\n'", "printf '\\t/from/sh '", "/from/sh", ""},
        HomeCase{"NoGetent", nullptr, "[ \"$1 $2\" = '-c cd && pwd' ] && printf '/from/shell\\n'", "/from/shell", ""},
        HomeCase{"GetentFails", "exit 2", "printf '/never'", "", "exit status 2"},
        HomeCase{"ShellFails", nullptr, "exit 3", "", "exit status 3"},
        HomeCase{"ShellPrintsNothing", nullptr, "printf ' \\r\\n'", "", "Blank output when reading home directory."},
        HomeCase{"NeitherCommand", nullptr, nullptr, "", "exec: \"sh\": executable file not found in $PATH"}),
    [](const auto& info) { return std::string(info.param.name); });

// A value from the environment is neither trimmed nor cleaned: the doubled slash, the relative
// path and the single blank come back unchanged.
TEST(HomeDirEnvTest, NonEmptyHomeIsTakenAsItIs) {
  for (const char* value : {"/home/u", "relative//dir/", " "}) {
    ScopedEnv home("HOME", value);
    auto [got, err] = HomeDir();
    EXPECT_FALSE(err);
    EXPECT_EQ(got, value);
  }
}

using EmptyHomeTest = TempDir;

TEST_F(EmptyHomeTest, IsTreatedAsUnset) {
  command("getent", "printf 'u:x:1:1::/from/getent:/bin/sh'");
  ScopedEnv home("HOME", "");
  ScopedEnv path("PATH", (dir_ + "/bin").c_str());
  auto [got, err] = HomeDir();
  EXPECT_FALSE(err) << err.text;
  EXPECT_EQ(got, "/from/getent");
}

// ---- ExecPath and ExecDir ----

class ExecDirTest : public TempDir {
 protected:
  // Overriding SetUp replaces the check in TempDir, hence the explicit call. The flag is set
  // because the tests assign programName themselves.
  void SetUp() override {
    TempDir::SetUp();
    savedName_ = programName;
    savedHas_ = hasProgramName;
    hasProgramName = true;
  }
  void TearDown() override {
    programName = savedName_;
    hasProgramName = savedHas_;
  }
  std::string savedName_;
  bool savedHas_ = false;
};

TEST_F(ExecDirTest, ResolvesTheProgramName) {
  command("veltrane", "exit 0");
  std::string cwd = std::filesystem::current_path();
  // Names with a slash, such as ./bin/veltrane, are resolved against the working directory, so it
  // has to be the scratch directory.
  ASSERT_EQ(::chdir(dir_.c_str()), 0);
  // The first entry does not exist, so the search for the bare name has to go on to the second.
  ScopedEnv path("PATH", ("/nonexistent:" + dir_ + "/bin").c_str());
  struct Case {
    std::string name;
    std::string path;
  };
  // A name without a slash is looked up in PATH, the others are made absolute and cleaned of "."
  // and ".." and doubled slashes. /bin/../bin/true becomes /bin/true even where /bin is a symbolic
  // link, so links are not followed.
  for (const Case& c : {Case{dir_ + "/bin/veltrane", dir_ + "/bin/veltrane"}, Case{"veltrane", dir_ + "/bin/veltrane"},
                        Case{"./bin/veltrane", dir_ + "/bin/veltrane"}, Case{"bin/../bin//veltrane", dir_ + "/bin/veltrane"},
                        Case{"/bin/../bin/true", "/bin/true"}}) {
    programName = c.name;
    auto [got, err] = ExecPath();
    EXPECT_FALSE(err) << c.name << ": " << err.text;
    EXPECT_EQ(got, c.path) << c.name;
    auto [dir, dirErr] = ExecDir();
    EXPECT_FALSE(dirErr) << c.name;
    // The directory is the text before the last slash: /bin/true gives /bin.
    EXPECT_EQ(dir, c.path.substr(0, c.path.rfind('/'))) << c.name;
  }
  // The loop above has no fatal checks, so this line is reached and later tests do not start in
  // the scratch directory.
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
}

TEST_F(ExecDirTest, FailsWithoutAnExecutable) {
  // Written with mode 0644: the file exists but has no execute bit, which gives "permission
  // denied" and not "not found".
  write("plain", "not a program");
  ScopedEnv path("PATH", (dir_ + "/bin").c_str());
  struct Case {
    std::string name;
    std::string error;
  };
  for (const Case& c : {Case{"veltrane", "exec: \"veltrane\": executable file not found in $PATH"},
                        Case{dir_ + "/plain", "exec: \"" + dir_ + "/plain\": permission denied"},
                        Case{"", "exec: \"\": executable file not found in $PATH"}}) {
    programName = c.name;
    auto [dir, err] = ExecDir();
    EXPECT_EQ(err.text, c.error);
    EXPECT_EQ(dir, "");
  }
  // The flag tells an empty name from none at all: an empty name above is searched for and not
  // found, here the lookup reports that there is no name.
  hasProgramName = false;
  programName.clear();
  auto [dir, err] = ExecDir();
  EXPECT_EQ(err.text, "the process was started without a program name");
}

// ---- readConfig with --config ----

class ReadConfigTest : public TempDir {
 protected:
  // The working directory is saved before the change, and the change lets the tests name their
  // files by relative paths.
  void SetUp() override {
    TempDir::SetUp();
    saved_ = options;
    savedConfig_ = config;
    savedPath_ = configPath;
    cwd_ = std::filesystem::current_path();
    ASSERT_EQ(::chdir(dir_.c_str()), 0);
    options.mono = true;
  }
  void TearDown() override {
    ASSERT_EQ(::chdir(cwd_.c_str()), 0);
    options = saved_;
    config = savedConfig_;
    configPath = savedPath_;
  }
  Options saved_;
  Config savedConfig_;
  std::string savedPath_;
  std::string cwd_;
};

TEST_F(ReadConfigTest, RelativeConfigValueStaysAsGiven) {
  write("conf/t.json", R"({"user":"from-file","tunnels":[]})");
  options.config = "conf/t.json";
  // Starts from an empty configuration, so the values checked below can only come from the file.
  config = Config{};
  readConfig();
  EXPECT_EQ(configPath, "conf/t.json");
  EXPECT_EQ(config.User, "from-file");
  // An empty array in the file leaves a list that is set but empty, which differs from a list that
  // was never set.
  EXPECT_TRUE(config.Tunnels && config.Tunnels->empty());
}

// EXPECT_EXIT runs readConfig in a child process and matches what it writes to standard error, so
// the exit does not end the test run. The message drops the "./" and puts the working directory in
// front. The text is the single character {, so its end is reported at column 2.
TEST_F(ReadConfigTest, FailureNamesTheAbsolutePath) {
  write("conf/t.json", "{");
  options.config = "./conf/t.json";
  EXPECT_EXIT(readConfig(), ::testing::ExitedWithCode(3),
              ::testing::StartsWith("ABORTED: Failed to read configuration file: " + dir_ + "/conf/t.json.\n"
                                    "         Error: json: syntax error in line 1, column 2 of file " + dir_ +
                                    "/conf/t.json: unexpected end of the text where a key in double quotes is expected.\n"));
}

}  // namespace
}  // namespace veltrane
