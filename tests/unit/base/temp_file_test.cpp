// Unit tests of the private temporary files: creation with data, mode and owner, and removal inside the temporary directory.
#include "base/temp_file.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "param_names.h"
#include "test_support.h"

namespace veltrane {
namespace {

namespace fs = std::filesystem;

// A private directory that serves as TMPDIR for one test, with a sibling outside it.
class TempDirTest : public ::testing::Test {
 protected:
  // tmpdir_ already points TMPDIR at dir_ when this runs, but the directory itself is only made
  // here. The check comes first because an empty root_ would turn dir_ into "/tmp", the real one.
  void SetUp() override {
    ASSERT_FALSE(root_.empty());
    fs::create_directory(dir_);
  }
  static void touch(const std::string& path) { std::ofstream(path) << "x"; }

  // The members below build on one another from top to bottom, so their order must stay.
  ScratchDir scratch_{"unit"};
  std::string root_ = scratch_.path();
  std::string dir_ = root_ + "/tmp";
  ScopedEnv tmpdir_{"TMPDIR", dir_.c_str()};  // tests may set it again; the old value comes back
};

TEST_F(TempDirTest, CreatesPrivateFileWithData) {
  // With or without a slash at the end of TMPDIR, the name must come out with a single slash.
  for (const std::string& spelling : {dir_, dir_ + "/"}) {
    ::setenv("TMPDIR", spelling.c_str(), 1);
    const std::string data = "{\n \"user\": \"root\"\n}";
    auto [name, err] = CreateTempByData(data, 0600, ::getuid(), ::getgid(), "veltrane-");
    ASSERT_FALSE(err) << err.text;
    EXPECT_EQ(name.rfind(dir_ + "/veltrane-", 0), 0U) << name;
    EXPECT_EQ(name.find("//"), std::string::npos) << name;
    // Longer than directory and prefix together, so something was added to make the name unique.
    EXPECT_GT(name.size(), (dir_ + "/veltrane-").size());
    struct stat st {};
    ASSERT_EQ(::stat(name.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The mask 07777 also covers the set-user-ID, set-group-ID and sticky bits, so none of these
    // may be set either.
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
  // Read only after both files exist, so a second call that reused the first file would show here.
  EXPECT_EQ(FileText(a.value), "a");
  EXPECT_EQ(FileText(b.value), "b");
}

TEST_F(TempDirTest, SetsModeAndOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing the owner needs root";
  passwd* pw = ::getpwnam("nobody");
  if (pw == nullptr) GTEST_SKIP() << "no user nobody";
  ::umask(022);
  // The umask is fixed to 022 beforehand, which takes nothing from 0640; a stricter inherited mask
  // such as 077 could otherwise cut it to 0600.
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
  // On failure the name is empty, so there is nothing for the caller to delete.
  EXPECT_EQ(name, "");
}

TEST_F(TempDirTest, EmptyTmpdirMeansTmp) {
  ::setenv("TMPDIR", "", 1);
  auto [name, err] = CreateTempByData("x", 0600, ::getuid(), ::getgid(), "veltrane-");
  ASSERT_FALSE(err) << err.text;
  EXPECT_EQ(name.rfind("/tmp/veltrane-", 0), 0U) << name;
  // This file lies outside the scratch directory, so the test removes it itself. It also shows
  // that deletion reads an empty TMPDIR as /tmp, just as creation does.
  EXPECT_FALSE(DeleteTempFiles(name));
  EXPECT_FALSE(fs::exists(name));
}

// "path" is the spelling handed to DeleteTempFiles and "target" the file it leads to; they differ
// where the spelling has ".." or a doubled slash. A path outside the directory is left alone
// without an error, so "removed" and "error" can both be false.
struct DeleteCase {
  const char* what;
  const char* tmpdirSuffix;  // appended to the temporary directory for TMPDIR
  const char* path;          // relative to the test's root directory
  bool removed;              // whether the file at target is gone afterwards
  const char* target;        // the file created beforehand, relative to the root
  bool error;
};

void PrintTo(const DeleteCase& c, std::ostream* os) { *os << c.what; }

// Takes the parameter through WithParamInterface, because TestWithParam would bring in
// ::testing::Test a second time beside TempDirTest.
class DeleteTempFilesTest : public TempDirTest, public ::testing::WithParamInterface<DeleteCase> {};

TEST_P(DeleteTempFilesTest, RemovesOnlyInsideTheTemporaryDirectory) {
  const DeleteCase& c = GetParam();
  // "tmp/sub" must really exist, since the system resolves "tmp/sub/.." through it.
  fs::create_directories(root_ + "/tmp/sub");
  fs::create_directories(root_ + "/tmpx");
  std::string target = root_ + "/" + c.target;
  touch(target);
  std::string tmpdir = dir_ + c.tmpdirSuffix;
  ::setenv("TMPDIR", tmpdir.c_str(), 1);
  // Joined as plain text, so that ".." and doubled slashes reach the function as written.
  Error err = DeleteTempFiles(root_ + "/" + c.path);
  EXPECT_EQ(static_cast<bool>(err), c.error) << err.text;
  EXPECT_EQ(!fs::exists(target), c.removed);
}

// "tmpx/veltrane-a" starts with the same characters as the temporary directory, so comparing bare
// prefixes would delete it. In the last case the target is only a bystander: the path names a
// missing file inside, which is an error.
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
      // Test names allow only letters, digits and underscores, so "inside, TMPDIR with a slash"
      // becomes "inside__TMPDIR_with_a_slash". Two descriptions must not become equal this way.
      for (const char* p = info.param.what; *p != '\0'; ++p) n.push_back(std::isalnum(*p) ? *p : '_');
      return n;
    });

TEST_F(TempDirTest, DeletesEmptyDirectoryButNotTheDirectoryItself) {
  fs::create_directory(dir_ + "/empty");
  EXPECT_FALSE(DeleteTempFiles(dir_ + "/empty"));
  EXPECT_FALSE(fs::exists(dir_ + "/empty"));
  // Both spellings mean the temporary directory itself, which does not count as inside. It is
  // empty by now, so an attempt to remove it would succeed and show below.
  EXPECT_FALSE(DeleteTempFiles(dir_ + "/"));
  EXPECT_FALSE(DeleteTempFiles(dir_ + "/."));
  EXPECT_TRUE(fs::exists(dir_));
}

TEST_F(TempDirTest, RelativePathOutsideIsLeftAlone) {
  // A relative name is not inside an absolute temporary directory, even when it resolves there.
  ASSERT_EQ(::chdir(dir_.c_str()), 0);
  // The file exists under the name resolved from the working directory, so a wrong deletion would
  // be seen.
  touch(dir_ + "/veltrane-rel");
  EXPECT_FALSE(DeleteTempFiles("veltrane-rel"));
  EXPECT_TRUE(fs::exists(dir_ + "/veltrane-rel"));
  // Leaves the scratch directory again, since the working directory outlives this test.
  ASSERT_EQ(::chdir("/"), 0);
}

}  // namespace
}  // namespace veltrane
