// Unit tests of the hand-off: temporary files, user and group ids, preparation and the daemon start.
#include "startup/handoff.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/globals.h"
#include "emulation.h"
#include "config/discovery.h"
#include "startup/daemon_spawn.h"
#include "startup/user_ids.h"
#include "test_support.h"
#include "param_names.h"

namespace veltrane {
namespace {

namespace fs = std::filesystem;

// A private directory that serves as TMPDIR for one test, with a sibling outside it.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.empty());
    fs::create_directory(dir_);
  }
  static void touch(const std::string& path) { std::ofstream(path) << "x"; }

  ScratchDir scratch_{"unit"};
  std::string root_ = scratch_.path();
  std::string dir_ = root_ + "/tmp";
  ScopedEnv tmpdir_{"TMPDIR", dir_.c_str()};  // tests may set it again; the old value comes back
};

TEST_F(TempDirTest, CreatesPrivateFileWithData) {
  for (const std::string& spelling : {dir_, dir_ + "/"}) {
    ::setenv("TMPDIR", spelling.c_str(), 1);
    const std::string data = "{\n \"user\": \"root\"\n}";
    auto [name, err] = CreateTempByData(data, 0600, ::getuid(), ::getgid(), "veltrane-");
    ASSERT_FALSE(err) << err.text;
    EXPECT_EQ(name.rfind(dir_ + "/veltrane-", 0), 0U) << name;
    EXPECT_EQ(name.find("//"), std::string::npos) << name;
    EXPECT_GT(name.size(), (dir_ + "/veltrane-").size());
    struct stat st {};
    ASSERT_EQ(::stat(name.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600U);
    EXPECT_EQ(FileText(name), data);
  }
}

TEST_F(TempDirTest, EachFileIsNew) {
  auto a = CreateTempByData("a", 0600, ::getuid(), ::getgid(), "veltrane-");
  auto b = CreateTempByData("b", 0600, ::getuid(), ::getgid(), "veltrane-");
  ASSERT_FALSE(a.err);
  ASSERT_FALSE(b.err);
  EXPECT_NE(a.value, b.value);
  EXPECT_EQ(FileText(a.value), "a");
  EXPECT_EQ(FileText(b.value), "b");
}

TEST_F(TempDirTest, SetsModeAndOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing the owner needs root";
  passwd* pw = ::getpwnam("nobody");
  if (pw == nullptr) GTEST_SKIP() << "no user nobody";
  ::umask(022);
  auto [name, err] = CreateTempByData("x", 0640, pw->pw_uid, pw->pw_gid, "veltrane-");
  ASSERT_FALSE(err) << err.text;
  struct stat st {};
  ASSERT_EQ(::stat(name.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640U);
  EXPECT_EQ(st.st_uid, pw->pw_uid);
  EXPECT_EQ(st.st_gid, pw->pw_gid);
}

TEST_F(TempDirTest, MissingDirectoryGivesNoName) {
  std::string gone = dir_ + "/absent";
  ::setenv("TMPDIR", gone.c_str(), 1);
  auto [name, err] = CreateTempByData("x", 0600, ::getuid(), ::getgid(), "veltrane-");
  EXPECT_TRUE(err);
  EXPECT_EQ(err.errnum, ENOENT) << err.text;
  EXPECT_EQ(name, "");
}

TEST_F(TempDirTest, EmptyTmpdirMeansTmp) {
  ::setenv("TMPDIR", "", 1);
  auto [name, err] = CreateTempByData("x", 0600, ::getuid(), ::getgid(), "veltrane-");
  ASSERT_FALSE(err) << err.text;
  EXPECT_EQ(name.rfind("/tmp/veltrane-", 0), 0U) << name;
  EXPECT_FALSE(DeleteTempFiles(name));
  EXPECT_FALSE(fs::exists(name));
}

struct DeleteCase {
  const char* what;
  const char* tmpdirSuffix;  // appended to the temporary directory for TMPDIR
  const char* path;          // relative to the test's root directory
  bool removed;              // whether the file at target is gone afterwards
  const char* target;        // the file created beforehand, relative to the root
  bool error;
};

void PrintTo(const DeleteCase& c, std::ostream* os) { *os << c.what; }

class DeleteTempFilesTest : public TempDirTest, public ::testing::WithParamInterface<DeleteCase> {};

TEST_P(DeleteTempFilesTest, RemovesOnlyInsideTheTemporaryDirectory) {
  const DeleteCase& c = GetParam();
  fs::create_directories(root_ + "/tmp/sub");
  fs::create_directories(root_ + "/tmpx");
  std::string target = root_ + "/" + c.target;
  touch(target);
  std::string tmpdir = dir_ + c.tmpdirSuffix;
  ::setenv("TMPDIR", tmpdir.c_str(), 1);
  Error err = DeleteTempFiles(root_ + "/" + c.path);
  EXPECT_EQ(static_cast<bool>(err), c.error) << err.text;
  EXPECT_EQ(!fs::exists(target), c.removed);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, DeleteTempFilesTest,
    ::testing::Values(
        DeleteCase{"inside", "", "tmp/veltrane-a", true, "tmp/veltrane-a", false},
        DeleteCase{"inside, TMPDIR with a slash", "/", "tmp/veltrane-a", true, "tmp/veltrane-a", false},
        DeleteCase{"inside, TMPDIR with slashes", "//", "tmp/veltrane-a", true, "tmp/veltrane-a", false},
        DeleteCase{"any name inside", "", "tmp/other", true, "tmp/other", false},
        DeleteCase{"doubled slash in the path", "", "tmp//veltrane-a", true, "tmp/veltrane-a", false},
        DeleteCase{"subdirectory", "", "tmp/sub/veltrane-a", true, "tmp/sub/veltrane-a", false},
        DeleteCase{"dot-dot staying inside", "", "tmp/sub/../veltrane-a", true, "tmp/veltrane-a", false},
        DeleteCase{"outside", "", "outside.json", false, "outside.json", false},
        DeleteCase{"dot-dot escape", "", "tmp/../outside.json", false, "outside.json", false},
        DeleteCase{"deep dot-dot escape", "", "tmp/sub/../../outside.json", false, "outside.json", false},
        DeleteCase{"escape with TMPDIR slash", "/", "tmp/../outside.json", false, "outside.json", false},
        DeleteCase{"sibling sharing the prefix", "", "tmpx/veltrane-a", false, "tmpx/veltrane-a", false},
        DeleteCase{"missing file inside", "", "tmp/veltrane-gone", false, "outside.json", true}),
    [](const ::testing::TestParamInfo<DeleteCase>& info) {
      std::string n;
      for (const char* p = info.param.what; *p != '\0'; ++p) n.push_back(std::isalnum(*p) ? *p : '_');
      return n;
    });

TEST_F(TempDirTest, DeletesEmptyDirectoryButNotTheDirectoryItself) {
  fs::create_directory(dir_ + "/empty");
  EXPECT_FALSE(DeleteTempFiles(dir_ + "/empty"));
  EXPECT_FALSE(fs::exists(dir_ + "/empty"));
  EXPECT_FALSE(DeleteTempFiles(dir_ + "/"));
  EXPECT_FALSE(DeleteTempFiles(dir_ + "/."));
  EXPECT_TRUE(fs::exists(dir_));
}

TEST_F(TempDirTest, RelativePathOutsideIsLeftAlone) {
  // A relative name is not inside an absolute temporary directory, even when it resolves there.
  ASSERT_EQ(::chdir(dir_.c_str()), 0);
  touch(dir_ + "/veltrane-rel");
  EXPECT_FALSE(DeleteTempFiles("veltrane-rel"));
  EXPECT_TRUE(fs::exists(dir_ + "/veltrane-rel"));
  ASSERT_EQ(::chdir("/"), 0);
}

struct IdsCase {
  const char* user;
  const char* group;
  bool ok;
  const char* errorPart;  // a part of the error text when !ok
};

void PrintTo(const IdsCase& c, std::ostream* os) { *os << c.user << " " << (c.group != nullptr ? c.group : ""); }

class GetUserIdsTest : public ::testing::TestWithParam<IdsCase> {};

TEST_P(GetUserIdsTest, LooksUpByExactName) {
  const IdsCase& c = GetParam();
  auto [ids, err] = GetUserIds(c.user, c.group);
  ASSERT_EQ(!err, c.ok) << err.text;
  if (!c.ok) {
    EXPECT_NE(err.text.find(c.errorPart), std::string::npos) << err.text;
    return;
  }
  passwd* pw = ::getpwnam(c.user);
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(ids.uid, pw->pw_uid);
  if (*c.group == '\0') {
    EXPECT_EQ(ids.gid, pw->pw_gid);
  } else {
    group* gr = ::getgrnam(c.group);
    ASSERT_NE(gr, nullptr);
    EXPECT_EQ(ids.gid, gr->gr_gid);
  }
}

INSTANTIATE_TEST_SUITE_P(Names, GetUserIdsTest,
                         ::testing::Values(IdsCase{"root", "", true, ""}, IdsCase{"nobody", "", true, ""},
                                           IdsCase{"nobody", "root", true, ""}, IdsCase{"root", "nogroup", true, ""},
                                           IdsCase{"no-such-user-x", "", false, "unknown user no-such-user-x"},
                                           IdsCase{"", "", false, "unknown user"},
                                           IdsCase{"ROOT", "", false, "unknown user ROOT"},
                                           IdsCase{"0", "", false, "unknown user 0"},
                                           IdsCase{"65534", "", false, "unknown user 65534"},
                                           IdsCase{"root", "no-such-group-x", false, "unknown group no-such-group-x"},
                                           IdsCase{"root", "0", false, "unknown group 0"}), PrintedName{});

// Names longer than any system allows are not looked up: a database module may abort on them.
TEST(GetUserIdsTest, OverlongNamesAreUnknownWithoutALookup) {
  std::string huge(5'000'000, 'a');
  EXPECT_EQ(GetUserIds(huge, "").err.text, "unknown user: a name of 5000000 bytes is longer than any user name");
  auto [ids, err] = GetUserIds("nobody", huge);
  EXPECT_EQ(err.text, "unknown group: a name of 5000000 bytes is longer than any group name");
  EXPECT_EQ(ids.uid, ::getpwnam("nobody")->pw_uid);
  EXPECT_EQ(GetUserIds(std::string(255, 'a'), "").err.text, "unknown user " + std::string(255, 'a'));
}

TEST(GetUserIdsTest, GroupFailureKeepsTheUserId) {
  auto [ids, err] = GetUserIds("nobody", "no-such-group-x");
  ASSERT_TRUE(err);
  EXPECT_EQ(ids.uid, ::getpwnam("nobody")->pw_uid);
  EXPECT_EQ(ids.gid, 0U);
}

struct IdTextCase {
  const char* text;
  bool ok;
  std::uint32_t value;
};

void PrintTo(const IdTextCase& c, std::ostream* os) { *os << c.text; }

class ParseIdTest : public ::testing::TestWithParam<IdTextCase> {};

TEST_P(ParseIdTest, ReadsUnsigned32BitDecimal) {
  auto [value, err] = ParseId(GetParam().text);
  EXPECT_EQ(!err, GetParam().ok) << err.text;
  EXPECT_EQ(value, GetParam().value);
}

INSTANTIATE_TEST_SUITE_P(Texts, ParseIdTest,
                         ::testing::Values(IdTextCase{"0", true, 0}, IdTextCase{"65534", true, 65534},
                                           IdTextCase{"4294967295", true, 4294967295U},
                                           IdTextCase{"00042", true, 42}, IdTextCase{"4294967296", false, 0},
                                           IdTextCase{"18446744073709551617", false, 0}, IdTextCase{"", false, 0},
                                           IdTextCase{"-1", false, 0}, IdTextCase{"+1", false, 0},
                                           IdTextCase{" 1", false, 0}, IdTextCase{"1x", false, 0}), PrintedName{});

// Runs body in a child process under an unknown uid (needs root).
#define UNDER_UID(uid, body)                                              \
  EXPECT_EXIT(                                                            \
      {                                                                   \
        if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(99); \
        body                                                              \
      },                                                                  \
      ::testing::ExitedWithCode(0), "")

TEST(CurrentUserNameTest, NamesTheRealUser) {
  auto [name, err] = CurrentUserName();
  ASSERT_FALSE(err) << err.text;
  EXPECT_EQ(name, ::getpwuid(::getuid())->pw_name);
}

TEST(CurrentUserNameTest, FallsBackToUserWithHome) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to take an unknown uid";
  UseThreadsafeDeathTests();
  UNDER_UID(54321, {
    ::setenv("USER", "someone", 1);
    ::setenv("HOME", "/nonexistent", 1);
    ::_exit(CurrentUserName().value == "someone" ? 0 : 1);
  });
  UNDER_UID(54321, {
    ::setenv("USER", "someone", 1);
    ::unsetenv("HOME");
    auto r = CurrentUserName();
    ::_exit(r.err && r.value.empty() ? 0 : 1);
  });
  UNDER_UID(54321, {
    ::unsetenv("USER");
    ::setenv("HOME", "/nonexistent", 1);
    ::_exit(CurrentUserName().err ? 0 : 1);
  });
}

TEST(PrepareHandoffTest, UnknownUserEndsWithFour) {
  UseThreadsafeDeathTests();
  EXPECT_EXIT(
      {
        options.mono = true;
        config = Config{};
        config.User = "no-such-user-x";
        prepareHandoff();
      },
      ::testing::ExitedWithCode(4), "Failed to get user no-such-user-x information\\.\n +Error: unknown user");
}

TEST(PrepareHandoffTest, FillsTheCurrentUserAndEncodes) {
  config = Config{};
  HandoffPlan plan = prepareHandoff();
  EXPECT_EQ(config.User, ::getpwuid(::getuid())->pw_name);
  EXPECT_EQ(plan.ids.uid, ::getuid());
  EXPECT_EQ(plan.ids.gid, ::getpwuid(::getuid())->pw_gid);
  EXPECT_EQ(plan.text, EncodeConfig(config, 1).value);
  EXPECT_EQ(plan.text, "{\n \"user\": \"" + config.User + "\",\n \"group\": \"\",\n \"tunnels\": null\n}");
  config = Config{};
}

TEST(SpawnDaemonTest, ReportsTheChildsFailure) {
  Error err = SpawnDaemon("/nonexistent/veltrane", {"/nonexistent/veltrane"}, "root",
                          {static_cast<std::uint32_t>(::getuid()), static_cast<std::uint32_t>(::getgid())})
                  .err;
  ASSERT_TRUE(err);
  EXPECT_EQ(err.errnum, ENOENT) << err.text;
  EXPECT_EQ(err.text, "fork/exec /nonexistent/veltrane: no such file or directory");
}

TEST(SpawnDaemonTest, RefusedChangeOfIdsComesBack) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  UseThreadsafeDeathTests();
  UNDER_UID(54321, {
    Error err = SpawnDaemon("/bin/true", {"/bin/true"}, "root", {0, 0}).err;
    ::_exit(err && err.text == "setgid: operation not permitted" ? 0 : 1);
  });
}

}  // namespace
}  // namespace veltrane
