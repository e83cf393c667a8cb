// Unit tests of the control socket: the default name, making the socket safely, peer
// credentials, and framed messages with descriptors.
#include "startup/control_socket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "test_support.h"

namespace veltrane {
namespace {

using namespace std::chrono_literals;

// The deadline is a point in time, not a timeout per call, so all the pieces of one transfer share
// the same budget.
ControlDeadline soon(std::chrono::milliseconds d = 2000ms) { return std::chrono::steady_clock::now() + d; }

// Owns both ends of a connected UNIX socket pair and closes them on every way out of a test, early
// ASSERT returns included. Do not copy one, as each copy would close the same numbers. If
// socketpair fails both stay -1 and nothing is closed.
struct Pair {
  int a = -1;
  int b = -1;
  Pair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
      a = fds[0];
      b = fds[1];
    }
  }
  ~Pair() {
    if (a >= 0) ::close(a);
    if (b >= 0) ::close(b);
  }
};

int tcpListener() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(fd, 1);
  return fd;
}

// The descriptors open in this process, counted without opening one.
int openDescriptors() {
  int n = 0;
  // Numbers from 1024 up are not seen, so the count serves to compare before and after, not as a
  // full total.
  for (int fd = 0; fd < 1024; ++fd) n += ::fcntl(fd, F_GETFD) != -1 ? 1 : 0;
  return n;
}

TEST(DefaultControlSocketTest, OnePerConfigurationFileWhereverItIsNamedFrom) {
  const std::string a = DefaultControlSocket("/etc/veltrane/config.json");
  EXPECT_EQ(a.rfind("/run/veltrane/control-", 0), 0U) << a;
  EXPECT_EQ(a.size(), std::string("/run/veltrane/control-").size() + 16 + std::string(".sock").size());
  // The spelling of a path must not matter: "/./" is the same file as "/", and a relative name is
  // taken from the working directory, as the last check shows. Otherwise two commands for one
  // configuration could look for different sockets.
  EXPECT_EQ(a, DefaultControlSocket("/etc/veltrane/./config.json"));
  EXPECT_NE(a, DefaultControlSocket("/etc/veltrane/other.json"));
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(DefaultControlSocket("v.json"), DefaultControlSocket(std::string(cwd) + "/v.json"));
}

// With no socket configured, only the flags true and false give the built-in name; the other two
// pairs tried give "", meaning no socket. A configured path wins under both pairs of flags tried
// with it.
TEST(ControlSocketPathTest, ConfiguredFirstThenBuiltInForRootHandOffsOnly) {
  Config cfg;
  EXPECT_EQ(ControlSocketPath(cfg, "/c.json", true, false), DefaultControlSocket("/c.json"));
  EXPECT_EQ(ControlSocketPath(cfg, "/c.json", true, true), "");
  EXPECT_EQ(ControlSocketPath(cfg, "/c.json", false, false), "");
  cfg.ControlSocket = "/srv/ctl.sock";
  EXPECT_EQ(ControlSocketPath(cfg, "/c.json", false, true), "/srv/ctl.sock");
  EXPECT_EQ(ControlSocketPath(cfg, "/c.json", true, false), "/srv/ctl.sock");
}

TEST(MakeControlSocketTest, PrivateListeningSocketThatReplacesOnlyAStaleOne) {
  ScratchDir dir("control");
  ASSERT_FALSE(dir.path().empty());
  const std::string path = dir.path() + "/sub/ctl.sock";
  // Without makeDir a missing directory is an error; with it the directory is made.
  auto [none, noDir] = MakeControlSocket(path, ::geteuid(), ::getegid(), false);
  // This attempt must come before the one that makes the directory, while "sub" does not exist
  // yet.
  EXPECT_TRUE(noDir);
  auto [fd, err] = MakeControlSocket(path, ::geteuid(), ::getegid(), true);
  ASSERT_FALSE(err) << err.text;
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The mask keeps the setuid, setgid and sticky bits as well, so the mode must be exactly 0600.
  EXPECT_EQ(st.st_mode & 07777, 0600U);
  EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

  // In use: refused, and the socket still answers.
  auto [second, inUse] = MakeControlSocket(path, ::geteuid(), ::getegid(), false);
  EXPECT_TRUE(inUse);
  EXPECT_NE(inUse.text.find("in use"), std::string::npos) << inUse.text;
  // Connecting shows that the refused attempt did not remove or replace the name of the socket in
  // use.
  auto [peer, connErr] = ConnectControlSocket(path);
  EXPECT_FALSE(connErr) << connErr.text;
  ::close(peer);

  // Left by a process that ended: replaced.
  ::close(fd);
  // Closing a UNIX socket leaves its name in the file system, so the path still exists but nobody
  // listens there, which is what marks it as stale.
  auto [again, staleErr] = MakeControlSocket(path, ::geteuid(), ::getegid(), false);
  EXPECT_FALSE(staleErr) << staleErr.text;
  ::close(again);

  // Any other kind of file stays where it is.
  const std::string file = dir.path() + "/plain";
  std::ofstream(file) << "keep me";
  auto [never, notSocket] = MakeControlSocket(file, ::geteuid(), ::getegid(), false);
  EXPECT_TRUE(notSocket);
  EXPECT_EQ(FileText(file), "keep me");
}

TEST(MakeControlSocketTest, NameTooLongForAnAddress) {
  // The path has 205 characters, while a UNIX socket address on Linux has room for 108 bytes.
  auto [fd, err] = MakeControlSocket("/tmp/" + std::string(200, 'x'), ::geteuid(), ::getegid(), false);
  EXPECT_TRUE(err);
  EXPECT_EQ(fd, -1);
}

TEST(PeerUidTest, TellsTheOtherEndsUser) {
  Pair p;
  auto [uid, err] = PeerUid(p.a);
  ASSERT_FALSE(err) << err.text;
  EXPECT_EQ(uid, ::geteuid());
}

// Each refusal fails in its own way: a TCP socket that does not listen, a socket that is not TCP,
// and a pipe that is no socket.
TEST(IsListeningTcpSocketTest, OnlyAListeningTcpSocket) {
  int listener = tcpListener();
  EXPECT_TRUE(IsListeningTcpSocket(listener));
  int unbound = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_FALSE(IsListeningTcpSocket(unbound));
  Pair p;
  EXPECT_FALSE(IsListeningTcpSocket(p.a));
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  EXPECT_FALSE(IsListeningTcpSocket(pipeFds[0]));
  for (int fd : {listener, unbound, pipeFds[0], pipeFds[1]}) ::close(fd);
}

TEST(ControlMessageTest, TextAndDescriptorsArriveTogether) {
  Pair p;
  int listener = tcpListener();
  // Larger than a socket buffer: sent and read in pieces.
  std::string text(1 << 20, 'k');
  // A line end inside the text shows that a message ends by its length and not at a newline.
  text[12345] = '\n';
  // Sending needs its own thread: 1048576 bytes do not fit in the socket buffer, so without a
  // reader the send would wait until its deadline. The same listener is sent twice and must arrive
  // as two descriptors.
  std::thread sender([&] { EXPECT_FALSE(SendControlMessage(p.a, text, {listener, listener}, soon())); });
  auto [msg, err] = ReceiveControlMessage(p.b, soon());
  sender.join();
  ASSERT_FALSE(err) << err.text;
  EXPECT_EQ(msg.text, text);
  ASSERT_EQ(msg.fds.size(), 2U);
  for (int fd : msg.fds) {
    EXPECT_TRUE(IsListeningTcpSocket(fd));
    EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  }
  // The received descriptors are new ones that belong to the receiver, so the original listener
  // still has to be closed on its own.
  CloseAll(msg.fds);
  EXPECT_TRUE(msg.fds.empty());
  ::close(listener);
}

TEST(ControlMessageTest, EmptyTextIsAMessageToo) {
  Pair p;
  // The message is a length of zero with no body, which the reader must tell apart from a closed
  // connection. It fits in the buffer, so no thread is needed.
  ASSERT_FALSE(SendControlMessage(p.a, "", {}, soon()));
  auto [msg, err] = ReceiveControlMessage(p.b, soon());
  ASSERT_FALSE(err) << err.text;
  EXPECT_EQ(msg.text, "");
}

// A peer's bytes that make no whole message: each is an error, and the descriptors that came
// with them are closed again.
struct BadFrame {
  std::string_view name;
  std::string bytes;
  bool closeAfter;
  std::size_t maxBytes;
  std::string_view error;
};

void PrintTo(const BadFrame& c, std::ostream* os) { *os << c.name; }

class BadFrameTest : public ::testing::TestWithParam<BadFrame> {};

TEST_P(BadFrameTest, IsRefusedAndLeavesNoDescriptor) {
  const BadFrame& c = GetParam();
  Pair p;
  // Counted with the pair open but before the listener exists. The listener is closed again before
  // the receive, so any surplus at the end is a received descriptor that was left open.
  const int before = openDescriptors();
  int listener = tcpListener();
  // The descriptor rides on the first byte, as a real peer sends it.
  if (!c.bytes.empty()) {
    char control[CMSG_SPACE(sizeof(int))] = {};
    // The length is 1 because descriptors on a stream socket must travel with at least one byte of
    // data. The cast is harmless, as sendmsg only reads the buffer.
    iovec iov{const_cast<char*>(c.bytes.data()), 1};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_SOCKET;
    cm->cmsg_type = SCM_RIGHTS;
    cm->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(cm), &listener, sizeof listener);
    ASSERT_EQ(::sendmsg(p.a, &msg, 0), 1);
    ASSERT_EQ(::send(p.a, c.bytes.data() + 1, c.bytes.size() - 1, 0), static_cast<ssize_t>(c.bytes.size() - 1));
  }
  ::close(listener);
  // Shutting down the write side gives the reader an end of stream while p.a stays open, which
  // keeps the descriptor count comparable.
  if (c.closeAfter) ::shutdown(p.a, SHUT_WR);
  // The short deadline is what the Stalled case waits out in full.
  auto [msg, err] = ReceiveControlMessage(p.b, soon(200ms), c.maxBytes);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text, c.error);
  EXPECT_TRUE(msg.fds.empty());
  EXPECT_EQ(openDescriptors(), before);
}

// A frame starts with its length in four bytes, highest first: 00 00 04 01 is 1025, one over the
// limit, and is refused though only one byte of the body came. ShortBody announces 9 bytes and
// brings 6 before the end; Stalled brings 4 and leaves the connection open. The strings give their
// size because a plain literal would end at its first zero byte.
INSTANTIATE_TEST_SUITE_P(
    Frames, BadFrameTest,
    ::testing::Values(BadFrame{"Closed", "", true, 1024, "connection closed"},
                      BadFrame{"HalfHeader", std::string("\0\0", 2), true, 1024, "request cut short"},
                      BadFrame{"ShortBody", std::string("\0\0\0\x09" "listen", 10), true, 1024, "request cut short"},
                      BadFrame{"TooLarge", std::string("\0\0\x04\x01", 4) + "x", false, 1024,
                               "request of 1025 bytes is too large"},
                      BadFrame{"Stalled", std::string("\0\0\0\x09" "list", 8), false, 1024,
                               "control socket: connection timed out"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace veltrane
