// The serving process's side of the control socket: the peer check, the requests and their
// answers, the inherited socket of a daemon copy, and the thread that serves it.
#include "startup/control_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "base/globals.h"
#include "base/messages.h"
#include "base/status.h"
#include "base/text.h"
#include "config/extension_values.h"
#include "tunnel/address.h"
#include "tunnel/metrics.h"

namespace veltrane {
namespace {

std::string answer(std::string_view kind, std::string_view text) {
  std::string out(kind);
  out += '\n';
  out += text;
  return out;
}

// The next line of text from at (without its "\n"); nothing when no line ends there.
std::optional<std::string_view> nextLine(std::string_view text, std::size_t& at) {
  std::size_t end = text.find('\n', at);
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view line = text.substr(at, end - at);
  at = end + 1;
  return line;
}

std::string reloadAnswer(ControlMessage& request, std::size_t at, ControlState& state) {
  const std::string_view text = request.text;
  std::vector<std::string> addresses;
  for (;;) {
    std::optional<std::string_view> line = nextLine(text, at);
    if (!line) return answer(kAnswerError, "malformed request: no configuration");
    if (line->empty()) break;
    if (!StartsWith(*line, "socket ") || line->size() == 7) {
      return answer(kAnswerError, "malformed request: a line that names no socket");
    }
    addresses.emplace_back(line->substr(7));
  }
  if (addresses.size() != request.fds.size()) {
    return answer(kAnswerError, "malformed request: " + std::to_string(request.fds.size()) +
                                    " descriptors for " + std::to_string(addresses.size()) + " sockets");
  }
  for (int fd : request.fds) {
    if (!IsListeningTcpSocket(fd)) return answer(kAnswerError, "malformed request: a descriptor that is no listening TCP socket");
  }
  Config cfg;
  Error decodeErr = DecodeConfig(text.substr(at), cfg);
  if (decodeErr) return answer(kAnswerError, "malformed configuration: " + decodeErr.text);
  if (std::optional<ValueFault> fault = FindValueFault(cfg)) return answer(kAnswerError, ValueFaultText(*fault));

  std::vector<PassedListener> passed;
  for (std::size_t i = 0; i < addresses.size(); ++i) passed.push_back({std::move(addresses[i]), request.fds[i]});
  request.fds.clear();  // the reload's from here on, whatever it does
  std::vector<std::string> listening = ListenAddresses(cfg);
  if (Error err = state.reload(std::move(cfg), std::move(passed))) return answer(kAnswerError, err.text);
  state.listening = std::move(listening);
  return answer(kAnswerOk, "the new configuration serves");
}

// Closes a connection once its answer is sent. What the peer sent beyond what was read (a
// refused or cut-off request) is read and dropped first, for a short while at most: closed
// with unread bytes, the socket would be reset and the peer lose its answer.
void closeAnswered(int fd) {
  ::shutdown(fd, SHUT_WR);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  char sink[4096];
  std::size_t dropped = 0;
  while (dropped < (std::size_t{1} << 20)) {
    pollfd p{fd, POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    if (n <= 0) break;
    dropped += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

}  // namespace

std::vector<std::string> ListenAddresses(const Config& cfg) {
  std::vector<std::string> out;
  if (!cfg.Tunnels) return out;
  for (const Tunnel& t : *cfg.Tunnels) {
    std::string a = JoinHostPort(t.Listen.Addr, t.Listen.Port);
    bool seen = false;
    for (const std::string& o : out) seen = seen || o == a;
    // A name that holds a line end cannot travel in an answer; it never names a listener either.
    if (!seen && a.find('\n') == std::string::npos) out.push_back(std::move(a));
  }
  return out;
}

std::string AnswerControlRequest(ControlMessage request, ControlState& state) {
  const std::string_view text = request.text;
  const std::size_t end = text.find('\n');
  const std::string_view word = text.substr(0, end);
  const std::size_t at = end == std::string_view::npos ? text.size() : end + 1;
  std::string out;
  if (word == kRequestListening && at == text.size()) {
    out = std::string(kAnswerOk) + "\n";
    for (const std::string& a : state.listening) out += a + "\n";
  } else if (word == kRequestReload) {
    out = reloadAnswer(request, at, state);
  } else {
    out = answer(kAnswerError, "unknown request");
  }
  CloseAll(request.fds);
  WipeSecret(request.text);
  return out;
}

void ServeControlConnection(int fd, ControlState& state) {
  const auto deadline = std::chrono::steady_clock::now() + kControlRequestLimit;
  auto [uid, credErr] = PeerUid(fd);
  if (credErr || (uid != 0 && uid != ::geteuid())) {
    // A stranger's bytes never reach the decoder.
    (void)SendControlMessage(fd, answer(kAnswerError, "permission denied"), {}, deadline);  // a refusal is best effort
    closeAnswered(fd);
    return;
  }
  auto [request, err] = ReceiveControlMessage(fd, deadline);
  std::string reply;
  if (err) {
    reply = answer(kAnswerError, "malformed request: " + err.text);
  } else {
    const bool reload = StartsWith(request.text, std::string(kRequestReload) + "\n");
    reply = AnswerControlRequest(std::move(request), state);
    if (reload) CountReload(StartsWith(reply, std::string(kAnswerOk) + "\n"));
    if (reload && StartsWith(reply, std::string(kAnswerOk) + "\n")) {
      OutputError(false, 0, options.mono, Text(Message::Reloaded));
    } else if (reload) {
      CheckError(MakeError(reply.substr(kAnswerError.size() + 1)), false, -1, options.mono, Text(Message::ReloadFailed));
    }
  }
  // A peer that has gone meanwhile costs nothing.
  (void)SendControlMessage(fd, reply, {}, std::chrono::steady_clock::now() + kControlRequestLimit);
  closeAnswered(fd);
}

int TakeControlSocket() {
  const char* value = std::getenv(kControlSocketVariable);
  if (value == nullptr) return -1;
  std::string_view text(value);
  int fd = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), fd);
  ::unsetenv(kControlSocketVariable);
  if (ec != std::errc() || end != text.data() + text.size() || fd < 3) return -1;
  // Only a listening UNIX socket is taken: a number that names anything else is left alone.
  struct stat st {};
  int listening = 0;
  socklen_t len = sizeof listening;
  if (::fstat(fd, &st) == -1 || !S_ISSOCK(st.st_mode)) return -1;
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == -1 || listening == 0) return -1;
  sockaddr_storage ss{};
  len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == -1 || ss.ss_family != AF_UNIX) return -1;
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);  // it crossed one exec; it crosses no other
  return fd;
}

void StartControlServer(int listenFd, ControlState state) {
  std::thread([listenFd, state = std::move(state)]() mutable {
    for (;;) {
      int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd == -1) {
        // Out of descriptors: wait a moment instead of spinning; the peer waits in the backlog.
        if (errno != EINTR && errno != ECONNABORTED) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      ServeControlConnection(fd, state);
    }
  }).detach();
}

}  // namespace veltrane
