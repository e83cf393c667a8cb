// The serving process's side of the control socket: who is served, the requests it answers,
// and the thread that answers them one at a time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/records.h"
#include "startup/control_socket.h"
#include "tunnel/tunnel.h"

namespace veltrane {

// How long a peer may take to send its whole request, and the serving process to send its
// answer: a peer that stalls cannot hold the socket for longer.
inline constexpr std::chrono::seconds kControlRequestLimit{10};

// The request words and the first lines of the answers. A request is its word on the first
// line; a reload then gives one "socket ADDRESS" line per descriptor passed with it, in their
// order, an empty line, and the configuration as the hand-off carries it. An answer is "ok" or
// "error" on its first line, then the listen addresses (one a line) or a message.
inline constexpr std::string_view kRequestListening = "listening";
inline constexpr std::string_view kRequestReload = "reload";
inline constexpr std::string_view kAnswerOk = "ok";
inline constexpr std::string_view kAnswerError = "error";

// What the control socket works on: the addresses listened on, and the call that swaps the
// tunnels (ReloadTunnels; a test gives its own).
struct ControlState {
  std::vector<std::string> listening;
  std::function<Error(Config, std::vector<PassedListener>)> reload;
};

// The listen addresses of cfg's tunnels, as JoinHostPort gives them, each once.
std::vector<std::string> ListenAddresses(const Config& cfg);

// Answers one request whose peer may be served. A malformed request, or a configuration that
// does not decode or holds a value out of range, gets an error answer and changes nothing. The
// request's descriptors are passed on to state.reload or closed; its text is wiped.
std::string AnswerControlRequest(ControlMessage request, ControlState& state);

// Serves one accepted connection: a peer that is neither root nor the serving process's own
// user gets an error answer and its request is never decoded; otherwise its one request is read (bounded
// in size and time) and answered. Closes fd.
void ServeControlConnection(int fd, ControlState& state);

// Daemon copy: takes the control socket its starter made (named in the environment, which
// loses the variable). Returns the descriptor, or -1 when there is none.
int TakeControlSocket();

// Starts the thread that accepts on listenFd and serves each connection in turn, for the
// life of the process.
void StartControlServer(int listenFd, ControlState state);

}  // namespace veltrane
