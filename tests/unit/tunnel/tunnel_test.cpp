// Unit tests of the choice of worker for each accepted connection and of the reload's swap.
#include "tunnel/tunnel.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/globals.h"
#include "param_names.h"
#include "tunnel/address.h"

namespace veltrane {
namespace {

struct ChoiceCase {
  std::string name;
  std::vector<std::int64_t> open;  // per worker
  std::size_t next;
  std::size_t chosen;
};

void PrintTo(const ChoiceCase& c, std::ostream* os) { *os << c.name; }

class LeastBusyTest : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(LeastBusyTest, ChoosesTheWorkerWithFewestOpenConnections) {
  const ChoiceCase& c = GetParam();
  EXPECT_EQ(LeastBusy(c.open.size(), c.next, [&](std::size_t w) { return c.open[w]; }), c.chosen);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LeastBusyTest,
    ::testing::Values(ChoiceCase{"one worker", {7}, 0, 0}, ChoiceCase{"all idle: the next in turn", {0, 0, 0}, 1, 1},
                      ChoiceCase{"equal: the next in turn", {3, 3, 3}, 2, 2},
                      ChoiceCase{"a busy next is passed over", {3, 5, 2}, 1, 2},
                      ChoiceCase{"the search wraps round", {0, 4, 4}, 1, 0},
                      ChoiceCase{"of equals past next the first", {2, 9, 2, 2}, 1, 2},
                      ChoiceCase{"an idle worker wins at once", {0, 0, 6}, 2, 0}),
    PrintedName{});

// Turn by turn among workers kept equal: a round of choices visits every worker once.
TEST(LeastBusyTest, EqualWorkersTakeTurns) {
  std::vector<std::int64_t> open(4, 0);
  std::size_t next = 0;
  std::vector<int> taken(open.size(), 0);
  for (int round = 0; round < 8; ++round) {
    std::size_t w = LeastBusy(open.size(), next, [&](std::size_t i) { return open[i]; });
    ++taken[w];
    next = w + 1 == open.size() ? 0 : w + 1;
  }
  for (int n : taken) EXPECT_EQ(n, 2);
}

// ---- Reloads: the whole swap, in a child of its own ------------------------------------

// A listening socket on 127.0.0.1 at a port the system chose.
int listenSocket(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) return -1;
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// A port that was free a moment ago.
int freePort() {
  int port = 0;
  int fd = listenSocket(port);
  ::close(fd);
  return port;
}

// A backend that greets each connection with its letter and then echoes.
struct LetterBackend {
  explicit LetterBackend(char c) : letter(c), fd(listenSocket(port)) {
    std::thread([this] {
      for (;;) {
        int conn = ::accept(fd, nullptr, nullptr);
        if (conn < 0) return;
        std::thread([conn, l = letter] {
          ::send(conn, &l, 1, MSG_NOSIGNAL);
          char buf[256];
          for (ssize_t n; (n = ::recv(conn, buf, sizeof buf, 0)) > 0;) ::send(conn, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
          ::close(conn);
        }).detach();
      }
    }).detach();
  }
  char letter;
  int port = 0;
  int fd;
};

// A client of 127.0.0.1:port with every wait bounded; -1 when refused.
int dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The letter of the backend a new connection through port reaches; 0 when none.
char reached(int port) {
  int fd = dial(port);
  if (fd < 0) return 0;
  char c = 0;
  if (::recv(fd, &c, 1, 0) != 1) c = 0;
  ::close(fd);
  return c;
}

bool echoes(int fd) {
  char c = 'x';
  return ::send(fd, &c, 1, MSG_NOSIGNAL) == 1 && ::recv(fd, &c, 1, 0) == 1 && c == 'x';
}

Tunnel plain(int listenPort, int backendPort) {
  Tunnel t;
  t.Listen.Addr = "127.0.0.1";
  t.Listen.Port = listenPort;
  t.Connect.Addr = "127.0.0.1";
  t.Connect.Port = backendPort;
  return t;
}

Config configOf(std::vector<Tunnel> tunnels) {
  Config c;
  c.Tunnels = std::move(tunnels);
  return c;
}

// Ends the child of the death test with a word on what failed.
void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "failed: %s\n", what);
  std::_Exit(1);
}

// Waits (bounded) until what holds.
template <class F>
bool eventually(F what) {
  for (int i = 0; i < 500; ++i) {
    if (what()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The workers, the listeners and the reload are process-wide: the whole story runs in a child.
void reloadStory() {
  std::signal(SIGPIPE, SIG_IGN);
  LetterBackend a('a'), b('b');
  const int p1 = freePort(), p2 = freePort();
  Config start = configOf({plain(p1, a.port)});
  activeTunnels.store(1);
  StartTunnels(start);
  WaitListenersTried();
  StartServing();
  require(reached(p1) == 'a', "the start serves");
  int held = dial(p1);
  char greeting = 0;
  require(held >= 0 && ::recv(held, &greeting, 1, 0) == 1 && greeting == 'a', "a connection before the reloads");

  // A tunnel that cannot be built changes nothing, the other tunnels of the file included.
  Tunnel broken = plain(p2, b.port);
  broken.Connect.ConnectTLS = true;
  broken.Connect.Custom = "foo: bar";
  Error err = ReloadTunnels(configOf({plain(p1, b.port), broken}));
  require(err && err.text.find("connect settings is invalid") != std::string::npos, "a broken tunnel fails");
  require(reached(p1) == 'a' && reached(p2) == 0, "nothing changed after a failed reload");
  err = ReloadTunnels(configOf({plain(p1, b.port), plain(p1, a.port)}));
  require(err && err.text.find("two tunnels listen on") != std::string::npos, "one address, two tunnels");

  // Kept address, new record; a new tunnel; the held connection stays with its backend.
  err = ReloadTunnels(configOf({plain(p1, b.port), plain(p2, a.port)}));
  require(!err, "the good reload");
  require(eventually([&] { return reached(p1) == 'b'; }), "the kept tunnel takes the new record");
  require(reached(p2) == 'a', "the added tunnel serves");
  require(echoes(held), "the held connection flows after the swap");

  // A removed tunnel stops accepting while its connection flows; a passed listener is taken.
  int p3 = 0;
  int passedFd = listenSocket(p3);
  int unusedPort = 0;
  int unused = listenSocket(unusedPort);
  err = ReloadTunnels(configOf({plain(p2, b.port), plain(p3, a.port)}),
                      {{JoinHostPort("127.0.0.1", p3), passedFd}, {JoinHostPort("127.0.0.1", unusedPort + 1), unused}});
  require(!err, "the reload that removes a tunnel");
  // Looked at at once, before a socket of this test could take the number again.
  require(::fcntl(unused, F_GETFD) == -1, "a passed descriptor no tunnel took is closed");
  require(eventually([&] { return reached(p1) == 0; }), "the removed tunnel's listener closes");
  require(echoes(held), "the removed tunnel's connection flows");
  require(reached(p2) == 'b' && reached(p3) == 'a', "the kept and the passed listeners serve");
  ::close(held);
  std::_Exit(0);
}

TEST(ReloadTunnelsTest, ValidateThenSwap) {
  EXPECT_EXIT(reloadStory(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace veltrane
