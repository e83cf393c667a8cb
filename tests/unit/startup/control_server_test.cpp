// Unit tests of the serving side of the control socket: the answers to well-formed and
// malformed requests, and what a reload is handed.
#include "startup/control_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <thread>

#include "test_support.h"

namespace veltrane {
namespace {

// The zeroed address leaves port 0, so the kernel picks a free one and tests cannot collide on a
// fixed port. The caller owns the descriptor unless a request takes it over.
int tcpListener() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(fd, 1);
  return fd;
}

// F_GETFD changes nothing and fails on a number that is not open. Ask before anything else is
// opened, because the kernel hands out the lowest free number again.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// The first tunnel listens on the address that Recorder::state() already lists and the second on a
// new one, so a successful reload visibly changes the listening list.
constexpr std::string_view kConfig =
    R"({"user":"nobody","tunnels":[{"listen":{"address":"127.0.0.1","port":8443},)"
    R"("connect":{"address":"127.0.0.1","port":80}},{"listen":{"address":"::1","port":443},)"
    R"("connect":{"address":"127.0.0.1","port":80}}]})";

// A state whose reload records what it was given and answers with result.
struct Recorder {
  int calls = 0;
  Config cfg;
  std::vector<PassedListener> passed;
  Error result;
  // The callback captures this, so the Recorder must outlive the state and stay where it is. It
  // reads result when called, not when the state is made.
  ControlState state() {
    return {{"127.0.0.1:8443"}, [this](Config c, std::vector<PassedListener> p) {
              ++calls;
              cfg = std::move(c);
              passed = std::move(p);
              return result;
            }};
  }
};

TEST(AnswerControlRequestTest, ListeningNamesEveryAddress) {
  Recorder r;
  ControlState state = r.state();
  state.listening.push_back("[::1]:443");
  EXPECT_EQ(AnswerControlRequest({"listening", {}}, state), "ok\n127.0.0.1:8443\n[::1]:443\n");
  // One line end after the word is accepted, but text after it is not: see ListeningWithMore
  // below.
  EXPECT_EQ(AnswerControlRequest({"listening\n", {}}, state), "ok\n127.0.0.1:8443\n[::1]:443\n");
}

TEST(AnswerControlRequestTest, ReloadHandsOverTheConfigurationAndTheSockets) {
  Recorder r;
  ControlState state = r.state();
  int listener = tcpListener();
  // A reload is its word, one "socket ADDRESS" line for each descriptor, a blank line and then the
  // configuration as JSON. Here one line goes with one descriptor.
  std::string request = "reload\nsocket [::1]:443\n\n" + std::string(kConfig);
  EXPECT_EQ(AnswerControlRequest({request, {listener}}, state), "ok\nthe new configuration serves");
  ASSERT_EQ(r.calls, 1);
  ASSERT_TRUE(r.cfg.Tunnels);
  ASSERT_EQ(r.cfg.Tunnels->size(), 2U);
  EXPECT_EQ((*r.cfg.Tunnels)[1].Listen.Port, 443);
  ASSERT_EQ(r.passed.size(), 1U);
  EXPECT_EQ(r.passed[0].address, "[::1]:443");
  // The reload gets the very descriptor that came with the request, not a duplicate, so whoever
  // keeps it must also close it.
  EXPECT_EQ(r.passed[0].fd, listener);
  EXPECT_TRUE(isOpen(listener));  // the reload's to keep
  // After success the list is that of the new configuration, in the order of its tunnels.
  EXPECT_EQ(state.listening, (std::vector<std::string>{"127.0.0.1:8443", "[::1]:443"}));
  ::close(listener);
}

TEST(AnswerControlRequestTest, FailedReloadKeepsWhatIsListenedOn) {
  Recorder r;
  r.result = MakeError("tunnel <127.0.0.1:8443 -> 127.0.0.1:80>: bad custom setting");
  ControlState state = r.state();
  EXPECT_EQ(AnswerControlRequest({"reload\n\n" + std::string(kConfig), {}}, state),
            "error\ntunnel <127.0.0.1:8443 -> 127.0.0.1:80>: bad custom setting");
  // kConfig also names [::1]:443, so a list updated before the reload's result was known would
  // show a second address here.
  EXPECT_EQ(state.listening, (std::vector<std::string>{"127.0.0.1:8443"}));
}

// Requests that must change nothing: the reload is never called and every descriptor that
// came with them is closed.
struct Malformed {
  std::string_view name;
  std::string text;
  int listeners;  // listening TCP sockets passed
  bool pipe;      // a pipe passed as well
  // Only the start of the answer is compared, so rows for text that cannot be decoded can leave
  // out the detail that follows "malformed configuration: ".
  std::string_view answer;
};

void PrintTo(const Malformed& c, std::ostream* os) { *os << c.name; }

class MalformedRequestTest : public ::testing::TestWithParam<Malformed> {};

TEST_P(MalformedRequestTest, GetsAnErrorAndChangesNothing) {
  const Malformed& c = GetParam();
  Recorder r;
  ControlState state = r.state();
  std::vector<int> fds;
  for (int i = 0; i < c.listeners; ++i) fds.push_back(tcpListener());
  int pipeFds[2] = {-1, -1};
  if (c.pipe) {
    ASSERT_EQ(::pipe(pipeFds), 0);
    // Only the read end goes with the request. The write end stays with the test, which closes it
    // at the end; -1 marks that no pipe was made.
    fds.push_back(pipeFds[0]);
  }
  const std::vector<int> sent = fds;
  std::string answer = AnswerControlRequest({c.text, fds}, state);
  EXPECT_EQ(answer.substr(0, c.answer.size()), c.answer) << answer;
  EXPECT_EQ(r.calls, 0);
  EXPECT_EQ(state.listening, (std::vector<std::string>{"127.0.0.1:8443"}));
  // Nothing is opened between the answer and this check, so a number that still counts as open is
  // a descriptor that was not closed.
  for (int fd : sent) EXPECT_FALSE(isOpen(fd)) << fd;
  if (pipeFds[1] >= 0) ::close(pipeFds[1]);
}

// Unknown passes a socket to show that descriptors are closed even when the word itself is
// refused. FewerDescriptors and MoreDescriptors break the one-to-one match of lines and
// descriptors in both directions, while PipeForSocket has the right count but the wrong kind.
// OutOfRange and UnknownWord are valid JSON whose values are refused.
INSTANTIATE_TEST_SUITE_P(
    Requests, MalformedRequestTest,
    ::testing::Values(
        Malformed{"Empty", "", 0, false, "error\nunknown request"},
        Malformed{"Unknown", "stop", 1, false, "error\nunknown request"},
        Malformed{"ListeningWithMore", "listening\nx", 0, false, "error\nunknown request"},
        Malformed{"WordInOtherCase", "RELOAD\n\n{}", 0, false, "error\nunknown request"},
        Malformed{"NoBlankLine", "reload\nsocket 127.0.0.1:1", 1, false, "error\nmalformed request: no configuration"},
        Malformed{"SocketWithoutAddress", "reload\nsocket \n\n{}", 1, false,
                  "error\nmalformed request: a line that names no socket"},
        Malformed{"OtherLine", "reload\nsockets 1\n\n{}", 0, false,
                  "error\nmalformed request: a line that names no socket"},
        Malformed{"FewerDescriptors", "reload\nsocket 127.0.0.1:1\nsocket 127.0.0.1:2\n\n{}", 1, false,
                  "error\nmalformed request: 1 descriptors for 2 sockets"},
        Malformed{"MoreDescriptors", "reload\n\n{}", 2, false, "error\nmalformed request: 2 descriptors for 0 sockets"},
        Malformed{"PipeForSocket", "reload\nsocket 127.0.0.1:1\n\n{}", 0, true,
                  "error\nmalformed request: a descriptor that is no listening TCP socket"},
        Malformed{"BadJson", "reload\n\n{\"tunnels\": [", 0, false, "error\nmalformed configuration: "},
        Malformed{"WrongType", "reload\n\n{\"user\": 5}", 0, false, "error\nmalformed configuration: "},
        Malformed{"OutOfRange", "reload\n\n{\"drain-timeout\": -1}", 0, false,
                  "error\nThe configuration's drain-timeout -1 is out of range."},
        Malformed{"UnknownWord", "reload\n\n{\"log\": {\"format\": \"xml\"}}", 0, false,
                  "error\nThe configuration's log.format \"xml\" is not a known value."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ListenAddressesTest, EachAddressOnceInConfigurationOrder) {
  Config cfg;
  cfg.Tunnels.emplace();
  // The first element spells out std::pair to fix the list's type, which the bare braces after it
  // cannot do. The third entry repeats the first and must vanish, the IPv6 address gains brackets,
  // and the empty address leaves just ":3".
  for (auto [addr, port] : {std::pair{"127.0.0.1", 1}, {"::1", 2}, {"127.0.0.1", 1}, {"", 3}}) {
    Tunnel t;
    t.Listen.Addr = addr;
    t.Listen.Port = port;
    cfg.Tunnels->push_back(t);
  }
  EXPECT_EQ(ListenAddresses(cfg), (std::vector<std::string>{"127.0.0.1:1", "[::1]:2", ":3"}));
  EXPECT_TRUE(ListenAddresses(Config{}).empty());
}

TEST(ServeControlConnectionTest, AnswersOneRequestAndCloses) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  Recorder r;
  ControlState state = r.state();
  // The server needs its own thread because this one plays the client, sending the request and
  // then waiting for the answer. It uses state by reference, so it is joined before state goes
  // away.
  std::thread server([&] { ServeControlConnection(fds[1], state); });
  ASSERT_FALSE(SendControlMessage(fds[0], "listening", {}, std::chrono::steady_clock::now() + std::chrono::seconds(5)));
  auto [answer, err] = ReceiveControlMessage(fds[0], std::chrono::steady_clock::now() + std::chrono::seconds(5));
  server.join();
  ASSERT_FALSE(err) << err.text;
  EXPECT_EQ(answer.text, "ok\n127.0.0.1:8443\n");
  char byte;
  // A result of 0 is the end of the stream: a further answer would give 1, and a connection left
  // open would block here.
  EXPECT_EQ(::recv(fds[0], &byte, 1, 0), 0);  // closed after its one answer
  ::close(fds[0]);
}

TEST(TakeControlSocketTest, OnlyAListeningUnixSocketIsTaken) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  ::setenv(kControlSocketVariable, std::to_string(fds[0]).c_str(), 1);
  EXPECT_EQ(TakeControlSocket(), -1);  // connected, not listening
  // The variable is gone even after a refusal, so programs started later do not inherit the name
  // of a descriptor that means nothing to them.
  EXPECT_EQ(std::getenv(kControlSocketVariable), nullptr);
  int tcp = tcpListener();
  ::setenv(kControlSocketVariable, std::to_string(tcp).c_str(), 1);
  EXPECT_EQ(TakeControlSocket(), -1);  // listening, but no UNIX socket
  ScratchDir dir("take-control");
  auto [local, err] = MakeControlSocket(dir.path() + "/c.sock", ::geteuid(), ::getegid(), false);
  ASSERT_FALSE(err) << err.text;
  // The last value begins with the number of a good listening socket, so it is refused only if the
  // whole text must be a number.
  for (const std::string& bad : std::vector<std::string>{"x", "", "1", std::to_string(local) + "x"}) {
    ::setenv(kControlSocketVariable, bad.c_str(), 1);
    EXPECT_EQ(TakeControlSocket(), -1) << bad;
  }
  ::setenv(kControlSocketVariable, std::to_string(local).c_str(), 1);
  ASSERT_EQ(::fcntl(local, F_SETFD, 0), 0);  // as an exec leaves it
  EXPECT_EQ(TakeControlSocket(), local);
  // The flag, cleared above, must be set again on taking the socket, or each program this process
  // executes would inherit it.
  EXPECT_EQ(::fcntl(local, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  for (int fd : {fds[0], fds[1], tcp, local}) ::close(fd);
}

}  // namespace
}  // namespace veltrane
