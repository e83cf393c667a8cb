// --reload: the configuration loaded as a start loads it, the listeners only a privileged
// process may open, and the exchange with the serving process over its control socket.
#include "startup/reload_client.h"

#include <unistd.h>

#include <algorithm>

#include "base/fd.h"
#include "base/globals.h"
#include "base/messages.h"
#include "base/status.h"
#include "base/text.h"
#include "config/discovery.h"
#include "config/load_files.h"
#include "config/records.h"
#include "startup/control_server.h"
#include "startup/control_socket.h"
#include "startup/sandbox.h"
#include "tunnel/address.h"
#include "tunnel/listener.h"

namespace veltrane {
namespace {

// The listening sockets this process opened, closed on every way out once they are sent.
struct OpenedListeners {
  std::vector<std::string> addresses;
  std::vector<int> fds;
  OpenedListeners() = default;
  OpenedListeners(const OpenedListeners&) = delete;
  OpenedListeners& operator=(const OpenedListeners&) = delete;
  ~OpenedListeners() { CloseAll(fds); }
};

std::vector<std::string> answerLines(const std::string& text) {
  std::vector<std::string> out;
  for (std::string_view line : Split(text, "\n")) {
    if (!line.empty()) out.emplace_back(line);
  }
  return out;
}

// Opens the listener of every tunnel whose address the serving process does not listen on
// yet and whose port it has no right to bind any more (where it may bind none: every one).
void openPrivilegedListeners(const std::vector<std::string>& listening, OpenedListeners& opened) {
  if (!config.Tunnels) return;
  asio::io_context context;
  for (const Tunnel& t : *config.Tunnels) {
    if (kConfinedProcessBinds && !NeedsBindPrivilege(t.Listen.Port)) continue;
    std::string address = JoinHostPort(t.Listen.Addr, t.Listen.Port);
    if (std::find(listening.begin(), listening.end(), address) != listening.end()) continue;
    if (std::find(opened.addresses.begin(), opened.addresses.end(), address) != opened.addresses.end()) continue;
    asio::ip::tcp::acceptor acceptor(context);
    Error err = openListener(acceptor, address);
    CheckError(err, true, 4, options.mono, "Failed to start tunnel: %s.", {Name(t)});
    std::error_code ec;
    opened.fds.push_back(acceptor.release(ec));
    opened.addresses.push_back(std::move(address));
  }
}

}  // namespace

Result<ControlAnswer> AskControl(const std::string& path, const std::string& request, const std::vector<int>& fds,
                                 std::chrono::seconds limit) {
  auto [connected, connErr] = ConnectControlSocket(path);
  if (connErr) return {{}, connErr};
  FdOwner fd(connected);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  Error sendErr = SendControlMessage(fd.get(), request, fds, deadline);
  // A refused peer is answered without being read: the answer tells more than the send error.
  auto [reply, recvErr] = ReceiveControlMessage(fd.get(), deadline);
  fd.reset();
  CloseAll(reply.fds);
  if (recvErr) return {{}, sendErr ? sendErr : recvErr};
  const std::string_view text = reply.text;
  const std::size_t end = text.find('\n');
  const std::string_view word = text.substr(0, end);
  ControlAnswer out;
  out.ok = word == kAnswerOk;
  if (!out.ok && word != kAnswerError) return {{}, MakeError("unexpected answer from the serving process")};
  if (end != std::string_view::npos) out.text = std::string(text.substr(end + 1));
  return {std::move(out), {}};
}

void runReload() {
  if (!config.ControlSocket.empty()) config.ControlSocket = ResolveConfigName(config.ControlSocket);
  const std::string path = ControlSocketPath(config, configPath, ::geteuid() == 0, false);
  if (path.empty()) {
    CheckError(MakeError("the configuration names no \"control-socket\", and only a start by root has one without it"),
               true, 4, options.mono, "Failed to reach the serving process.");
  }
  // Asked before any pass phrase is: with no one serving there, nothing is typed in vain.
  auto [listening, askErr] = AskControl(path, std::string(kRequestListening), {}, kControlRequestLimit);
  CheckError(askErr, true, 4, options.mono, Text(Message::ReachServingProcess), {path});
  if (!listening.ok) CheckError(MakeError(listening.text), true, 4, options.mono, Text(Message::ReachServingProcess), {path});

  loadFiles();
  OpenedListeners opened;
  openPrivilegedListeners(answerLines(listening.text), opened);

  auto [text, encErr] = EncodeConfig(config, 0);
  CheckError(encErr, true, 4, options.mono, "Failed to convert configuration.");
  std::string head = std::string(kRequestReload) + "\n";
  for (const std::string& a : opened.addresses) head += "socket " + a + "\n";
  head += "\n";
  // One buffer from the start: a copy left behind by a reallocation could not be wiped.
  std::string request;
  request.reserve(head.size() + text.size());
  request += head;
  request += text;
  WipeSecret(text);
  auto [outcome, err] = AskControl(path, request, opened.fds, kReloadAnswerLimit);
  WipeSecret(request);
  CheckError(err, true, 4, options.mono, Text(Message::ReachServingProcess), {path});
  if (!outcome.ok) {
    CheckError(MakeError(outcome.text), true, 4, options.mono, "The serving process kept its configuration.");
  }
  OutputError(false, 0, options.mono, Text(Message::Reloaded));
}

}  // namespace veltrane
