// Unit tests of the descriptor owner and of whole reads and writes across short transfers.
#include "base/fd.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace veltrane {
namespace {

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(FdOwnerTest, ClosesOnceAndHandsOver) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[1]);
  {
    FdOwner first(fds[0]);
    FdOwner second(std::move(first));
    EXPECT_EQ(first.get(), -1);
    EXPECT_EQ(second.get(), fds[0]);
    EXPECT_TRUE(isOpen(fds[0]));
  }
  EXPECT_FALSE(isOpen(fds[0]));

  ASSERT_EQ(::pipe(fds), 0);
  FdOwner owner(fds[0]);
  EXPECT_EQ(owner.release(), fds[0]);
  owner.reset(fds[1]);
  EXPECT_TRUE(isOpen(fds[0])) << "a released descriptor stays open";
  owner.reset();
  EXPECT_FALSE(isOpen(fds[1]));
  ::close(fds[0]);
}

// A pipe's buffer is smaller than the data, so the write is split and the reader in the child
// takes it in pieces: neither side may stop short.
TEST(WholeTransferTest, WritesAndReadsEverythingAcrossShortTransfers) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  FdOwner readEnd(fds[0]), writeEnd(fds[1]);
  const std::string data(1 << 20, 'x');
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    writeEnd.reset();
    std::string got(data.size() + 1, '\0');
    std::size_t n = 0;
    int e = ReadFull(readEnd.get(), got.data(), got.size(), n);
    ::_exit(e == 0 && n == data.size() && got.compare(0, n, data) == 0 ? 0 : 1);
  }
  readEnd.reset();
  EXPECT_EQ(WriteAll(writeEnd.get(), data), 0);
  writeEnd.reset();
  int status = -1;
  ASSERT_EQ(WaitChild(pid, &status), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the reader saw less or other data";
}

TEST(WholeTransferTest, FailuresGiveTheirErrno) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  FdOwner readEnd(fds[0]), writeEnd(fds[1]);
  char buf[4];
  std::size_t got = 99;
  EXPECT_EQ(ReadFull(writeEnd.get(), buf, sizeof buf, got), EBADF);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(WriteAll(readEnd.get(), "abc"), EBADF);
  EXPECT_EQ(WaitChild(::getpid(), nullptr), -1);
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace veltrane
