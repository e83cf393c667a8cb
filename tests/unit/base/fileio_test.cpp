#include "base/fileio.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace veltrane {
namespace {

// A private directory with a sparse file of 3 GiB: its size does not fit a 32-bit off_t,
// so a 32-bit build without large-file calls fails to stat it with EOVERFLOW.
class StatPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/veltrane-fileio-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    big_ = dir_ + "/big.pem";
    int fd = ::open(big_.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(std::int64_t{3} << 30)), 0) << "no sparse files here";
    ::close(fd);
  }
  void TearDown() override {
    ::unlink(big_.c_str());
    ::rmdir(dir_.c_str());
  }
  std::string dir_;
  std::string big_;
};

TEST_F(StatPathTest, TellsDirectoriesDevicesAndLargeFiles) {
  struct Case {
    std::string path;
    bool isDir;
    bool isCharDevice;
  };
  for (const Case& c : {Case{dir_, true, false}, Case{"/dev/null", false, true}, Case{big_, false, false}}) {
    auto [st, err] = StatPath(c.path);
    EXPECT_FALSE(err) << c.path << ": " << err.text;
    EXPECT_EQ(st.isDir, c.isDir) << c.path;
    EXPECT_EQ(st.isCharDevice, c.isCharDevice) << c.path;
  }
}

TEST_F(StatPathTest, MissingPathKeepsTheSystemError) {
  auto [st, err] = StatPath(dir_ + "/none.pem");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.errnum, ENOENT);
  EXPECT_EQ(err.text, "stat " + dir_ + "/none.pem: no such file or directory");
}

}  // namespace
}  // namespace veltrane
