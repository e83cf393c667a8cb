// Unit tests of the command search along PATH and of running a command for its output.
#include "base/process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "emulation.h"
#include "test_support.h"

namespace veltrane {
namespace {

// A fresh directory holding an executable "tool" and a non-executable "plain".
class CommandDir : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running; with an empty dir_ the files would land
  // in the root directory. "tool" and "plain" have the same text, so only the execute bits tell
  // them apart.
  void SetUp() override {
    ASSERT_FALSE(dir_.empty());
    write("tool", 0755);
    write("plain", 0644);
    std::filesystem::create_directory(dir_ + "/subdir");
  }
  void write(const std::string& name, mode_t mode) {
    // The temporary stream closes the file at the end of this statement, before the mode is set.
    // Using chmod keeps the umask out of the result.
    std::ofstream(dir_ + "/" + name) << "#!/bin/sh\necho tool\n";
    ::chmod((dir_ + "/" + name).c_str(), mode);
  }
  // Must stay above dir_, which is initialised from it; members are built in the order of their
  // declaration.
  ScratchDir scratch_{"process"};
  std::string dir_ = scratch_.path();
};

TEST_F(CommandDir, SearchesThePathDirectoriesInOrder) {
  // The missing first directory must be passed over rather than end the search.
  ScopedEnv path("PATH", ("/nonexistent:" + dir_ + ":/bin:/usr/bin").c_str());
  LookPathResult r = LookPath("tool");
  ASSERT_FALSE(r.err) << r.err.text;
  EXPECT_EQ(r.path, dir_ + "/tool");

  LookPathResult sh = LookPath("sh");
  ASSERT_FALSE(sh.err) << sh.err.text;
  // Where the shell is found depends on the system, so both usual places are accepted.
  EXPECT_TRUE(sh.path == "/bin/sh" || sh.path == "/usr/bin/sh") << sh.path;
}

TEST_F(CommandDir, SkipsWhatIsNotAnExecutableFile) {
  ScopedEnv path("PATH", dir_.c_str());
  // A file without execute permission, a directory and a missing name all end the same way: the
  // search reports ENOENT, not EACCES, even where something of that name exists.
  for (const char* name : {"plain", "subdir", "missing"}) {
    LookPathResult r = LookPath(name);
    EXPECT_TRUE(r.err) << name;
    EXPECT_TRUE(r.notFound) << name;
    EXPECT_EQ(r.err.errnum, ENOENT) << name;
    EXPECT_EQ(r.err.text, std::string("exec: \"") + name + "\": executable file not found in $PATH");
  }
}

TEST_F(CommandDir, EmptyPathElementMeansTheWorkingDirectory) {
  // The working directory belongs to the whole process, so it is saved here and restored at the
  // end. The loop uses only non-fatal checks, so a failing case still reaches the restoring call.
  std::string before = std::filesystem::current_path();
  ASSERT_EQ(::chdir(dir_.c_str()), 0);
  // The empty element stands first, last and in the middle.
  for (const char* list : {":/nonexistent", "/nonexistent:", "/nonexistent::/bin"}) {
    ScopedEnv path("PATH", list);
    LookPathResult r = LookPath("tool");
    EXPECT_FALSE(r.err) << list << ": " << r.err.text;
    // The "./" keeps a slash in the result, so using it again as a command does not start another
    // search.
    EXPECT_EQ(r.path, "./tool") << list;
  }
  ASSERT_EQ(::chdir(before.c_str()), 0);
}

TEST(LookPathTest, NoPathFindsNothing) {
  // A wholly empty PATH has no elements at all; it is not read as one empty element, which would
  // mean the working directory.
  ScopedEnv path("PATH", "");
  LookPathResult r = LookPath("sh");
  EXPECT_TRUE(r.err);
  EXPECT_TRUE(r.notFound);
}

TEST_F(CommandDir, NameWithSlashMustBeAnExecutableFile) {
  struct Case {
    std::string name;
    int errnum;  // 0: found as it is
  };
  // A name with a slash is checked directly, so the errors are more exact than in a search: EACCES
  // for a file that may not be executed or a directory, ENOENT for a missing one. notFound stays
  // false even then, since it speaks only of the search.
  for (const Case& c : {Case{dir_ + "/tool", 0}, Case{"/bin/true", 0}, Case{dir_ + "/plain", EACCES},
                        Case{dir_ + "/subdir", EACCES}, Case{dir_ + "/missing", ENOENT}}) {
    LookPathResult r = LookPath(c.name);
    EXPECT_FALSE(r.notFound) << c.name;
    if (c.errnum == 0) {
      EXPECT_FALSE(r.err) << c.name << ": " << r.err.text;
      EXPECT_EQ(r.path, c.name);
    } else {
      EXPECT_TRUE(r.err) << c.name;
      EXPECT_EQ(r.err.errnum, c.errnum) << c.name;
      // rfind with position 0 is a prefix test; the reason after the prefix is left open.
      EXPECT_EQ(r.err.text.rfind("exec: \"" + c.name + "\": ", 0), 0u) << r.err.text;
    }
  }
}

struct RunCase {
  const char* name;
  std::vector<std::string> argv;  // run through /bin/sh when argv[0] is "sh"
  std::string out;
  std::string error;  // "" = success
};

void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

class RunCaptureTest : public ::testing::TestWithParam<RunCase> {};

TEST_P(RunCaptureTest, CollectsStandardOutput) {
  const RunCase& c = GetParam();
  // The program to execute and argv[0] are separate arguments: the shell is started from /bin/sh
  // but sees itself called "sh".
  std::string path = c.argv[0] == "sh" ? "/bin/sh" : c.argv[0];
  auto [out, err] = RunCapture(path, c.argv);
  // The output is compared for failing commands too, because it is kept beside the error.
  EXPECT_EQ(out, c.out);
  EXPECT_EQ(err.text, c.error);
  EXPECT_EQ(static_cast<bool>(err), !c.error.empty());
}

// After "-c" and the script, the next argument becomes $0 and the others "$@". printf repeats its
// format for each, so "x y", "*" and "" print "x y|*||", and the star is not expanded. "cat" ends
// at once only because standard input is empty.
INSTANTIATE_TEST_SUITE_P(
    Commands, RunCaptureTest,
    ::testing::Values(RunCase{"True", {"/bin/true"}, "", ""},
                      RunCase{"False", {"/bin/false"}, "", "exit status 1"},
                      RunCase{"OutputKeptWithExitStatus", {"sh", "-c", "printf 'a\\nb'; exit 7"}, "a\nb", "exit status 7"},
                      RunCase{"ArgumentsPassedAsTheyAre", {"sh", "-c", "printf '%s|' \"$0\" \"$@\"", "x y", "*", ""},
                              "x y|*||", ""},
                      RunCase{"StandardInputIsEmpty", {"sh", "-c", "cat; echo done"}, "done\n", ""},
                      RunCase{"StandardErrorIsNotCollected", {"sh", "-c", "echo out; echo err >&2"}, "out\n", ""},
                      RunCase{"DeathBySignal", {"sh", "-c", "kill -TERM $$"}, "", "signal: terminated"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RunCaptureTest, LargeOutputDoesNotStall) {
  // One MiB is far more than a pipe holds by default on Linux, so waiting for the command to exit
  // before reading its output would block both sides for good.
  auto [out, err] = RunCapture("/bin/sh", {"sh", "-c", "head -c 1048576 /dev/zero"});
  ASSERT_FALSE(err) << err.text;
  EXPECT_EQ(out.size(), 1048576u);
}

TEST(RunCaptureTest, InheritsTheEnvironment) {
  ScopedEnv var("VELTRANE_PROCESS_TEST", "a value");
  auto [out, err] = RunCapture("/bin/sh", {"sh", "-c", "printf %s \"$VELTRANE_PROCESS_TEST\""});
  ASSERT_FALSE(err) << err.text;
  EXPECT_EQ(out, "a value");
}

TEST(RunCaptureTest, OtherDescriptorsStayBehind) {
  int fd = ::open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
  // Descriptors 0 to 2 are the standard streams, which a child has in any case, so the probe would
  // prove nothing for them.
  ASSERT_GE(fd, 3);
  // /dev/fd shows the descriptors of the process that looks, here the child's.
  std::string probe = "if [ -e /dev/fd/" + std::to_string(fd) + " ]; then echo open; else echo closed; fi";
  auto [out, err] = RunCapture("/bin/sh", {"sh", "-c", probe});
  ::close(fd);
  ASSERT_FALSE(err) << err.text;
  EXPECT_EQ(out, "closed\n");
}

// The limits: a time-out kills the command (also one that closed its output but goes on
// running), the output beyond the limit is dropped while the command still runs to its end,
// and standard error may stay ours.
struct LimitCase {
  const char* name;
  std::string script;
  // In order: whether standard error stays ours, the time-out and the most bytes of output to
  // keep. Zero in either of the last two means no limit.
  RunLimits limits;
  std::string out;
  std::string error;
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class RunLimitsTest : public ::testing::TestWithParam<LimitCase> {};

TEST_P(RunLimitsTest, EndsAsTheLimitsSay) {
  const LimitCase& c = GetParam();
  // The steady clock does not jump when the system time is set.
  auto started = std::chrono::steady_clock::now();
  auto [out, err] = RunCapture("/bin/sh", {"sh", "-c", c.script}, c.limits);
  EXPECT_EQ(out, c.out);
  EXPECT_EQ(err.text, c.error);
  // Nothing here takes long unless the time-out failed to end the command.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

using namespace std::chrono_literals;

// "exec sleep" replaces the shell, so the process to kill is the sleeper itself. In the second
// case the output ends right away, and only the wait for the exit is left to be timed. In the
// fourth, 10 of 100000 bytes are kept, and status 3 shows that the shell got past the pipeline.
// The time-out text changes unit: 200 ms, but 1 s for 1000 ms.
INSTANTIATE_TEST_SUITE_P(
    Limits, RunLimitsTest,
    ::testing::Values(
        LimitCase{"SleeperKilled", "printf early; exec sleep 60", {false, 200ms, 0}, "early", "timed out after 200 ms"},
        LimitCase{"ClosedOutputStillTimed", "exec >/dev/null; exec sleep 60", {false, 1000ms, 0}, "",
                  "timed out after 1 s"},
        LimitCase{"QuickCommandUnaffected", "echo secret", {false, 20000ms, 0}, "secret\n", ""},
        LimitCase{"OutputBeyondTheLimitDropped", "head -c 100000 /dev/zero | tr '\\0' x; exit 3", {false, 0ms, 10},
                  "xxxxxxxxxx", "exit status 3"},
        LimitCase{"ExitStatusWithTimeout", "echo out; exit 4", {true, 20000ms, 64}, "out\n", "exit status 4"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RunCaptureTest, StandardErrorKeptWhenAsked) {
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  // Descriptor 2 is pointed at the pipe for both runs and put back before the read. By then no
  // write end is open here, so the read returns even if nothing was written.
  int saved = ::dup(2);
  ::dup2(pipeFds[1], 2);
  ::close(pipeFds[1]);
  auto kept = RunCapture("/bin/sh", {"sh", "-c", "echo kept >&2"}, RunLimits{true, {}, 0});
  auto dropped = RunCapture("/bin/sh", {"sh", "-c", "echo dropped >&2"});
  ::dup2(saved, 2);
  ::close(saved);
  char buf[64] = {};
  // Both commands have ended, so a single read would show "dropped" as well, had it come through.
  ssize_t n = ::read(pipeFds[0], buf, sizeof buf - 1);
  ::close(pipeFds[0]);
  EXPECT_FALSE(kept.err) << kept.err.text;
  EXPECT_FALSE(dropped.err) << dropped.err.text;
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), "kept\n");
}

TEST(RunCaptureTest, MissingProgramKeepsErrno) {
  if (UnderEmulation()) GTEST_SKIP() << "the emulator reports a failed exec as exit status 127";
  // The message must name the path that was executed, not argv[0], which is only "program" here.
  auto [out, err] = RunCapture("/nonexistent/program", {"program"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.errnum, ENOENT);
  EXPECT_EQ(err.text, "exec /nonexistent/program: no such file or directory");
}

}  // namespace
}  // namespace veltrane
