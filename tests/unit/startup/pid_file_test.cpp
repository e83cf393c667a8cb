// Unit tests of the pid file: its content and mode, the replacement of an old one, the removal.
#include "startup/pid_file.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace veltrane {
namespace {

// Gives each test a fresh directory under /tmp, in which PidFile writes and removes its file.
// Write comes first and keeps what Remove later needs, so a test uses one PidFile object for both.
// Counting the directory's entries afterwards shows whether a temporary file was left behind.
class PidFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place with the name it made.
    char tmpl[] = "/tmp/veltrane-pidfile-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    if (DIR* d = ::opendir(dir.c_str())) {
      while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        // This removes files only. A test that makes a subdirectory has to remove it itself, or
        // the rmdir below fails.
        if (n != "." && n != "..") ::unlink((dir + "/" + n).c_str());
      }
      ::closedir(d);
    }
    ::rmdir(dir.c_str());
  }
  std::string read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Hidden names such as .tmp are counted too, so that a leftover temporary file shows; the
  // entries . and .. are not.
  int entries() {
    int n = 0;
    if (DIR* d = ::opendir(dir.c_str())) {
      while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.' || (e->d_name[1] != '\0' && e->d_name[1] != '.');
      ::closedir(d);
    }
    return n;
  }
  std::string dir;
};

TEST_F(PidFileTest, WritesPidWithMode0644WhateverTheUmaskAndReplacesAnOldFile) {
  std::string path = dir + "/veltrane.pid";
  { std::ofstream(path) << "99999 stale and longer\n"; }
  // Under this umask a file created with mode 0644 would end up as 0600, so the check below passes
  // only if the mode is set regardless of it.
  mode_t old = ::umask(077);
  PidFile f;
  Error err = f.Write(path, 4242);
  ::umask(old);
  ASSERT_FALSE(err) << err.text;
  EXPECT_EQ(read(path), "4242\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644U);
  EXPECT_EQ(entries(), 1);  // no temporary file left beside it
  EXPECT_FALSE(f.Remove());
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
  EXPECT_EQ(entries(), 0);
}

TEST_F(PidFileTest, RemovalGoesThroughTheDirectoryOpenedAtWrite) {
  std::string path = dir + "/veltrane.pid";
  PidFile f;
  ASSERT_FALSE(f.Write(path, 7));
  // The directory is reached by the descriptor kept, not by its name.
  std::string moved = dir + "-moved";
  ASSERT_EQ(::rename(dir.c_str(), moved.c_str()), 0);
  EXPECT_FALSE(f.Remove());
  EXPECT_NE(::access((moved + "/veltrane.pid").c_str(), F_OK), 0);
  // The old name is put back so that TearDown finds the directory.
  ASSERT_EQ(::rename(moved.c_str(), dir.c_str()), 0);
}

TEST_F(PidFileTest, AFileAlreadyGoneAndNoFileAtAllAreNoErrors) {
  PidFile none;
  EXPECT_FALSE(none.Remove());
  PidFile f;
  ASSERT_FALSE(f.Write(dir + "/p", 1));
  ::unlink((dir + "/p").c_str());
  EXPECT_FALSE(f.Remove());
}

TEST_F(PidFileTest, FailuresNameThePathAndLeaveNothingBehind) {
  PidFile f;
  Error missing = f.Write(dir + "/absent/veltrane.pid", 1);
  ASSERT_TRUE(missing);
  EXPECT_NE(missing.text.find(dir + "/absent"), std::string::npos) << missing.text;
  // A directory in the file's place: the rename fails and the temporary file goes again.
  ASSERT_EQ(::mkdir((dir + "/taken").c_str(), 0755), 0);
  Error taken = f.Write(dir + "/taken", 1);
  ASSERT_TRUE(taken);
  EXPECT_NE(taken.text.find(dir + "/taken"), std::string::npos) << taken.text;
  // The one entry is the directory "taken" itself.
  EXPECT_EQ(entries(), 1);
  ::rmdir((dir + "/taken").c_str());
  // A path ending in .. names a directory, so there is no file to write.
  EXPECT_TRUE(f.Write(dir + "/..", 1));
}

}  // namespace
}  // namespace veltrane
