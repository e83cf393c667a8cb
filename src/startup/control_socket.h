// The control socket: its name, making it, its peers' credentials, and the framing of the
// messages that both of its sides exchange (JSON text with descriptors beside it).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/records.h"

namespace veltrane {

// The environment variable that names the control socket a starter made for its daemon copy.
inline constexpr const char* kControlSocketVariable = "VELTRANE_CONTROL_FD";

// Where a root start keeps its control socket when the configuration names none.
inline constexpr const char* kDefaultControlDir = "/run/veltrane";

// The most one message may hold: a configuration with the contents of every file it names, as
// the hand-off file carries it.
inline constexpr std::size_t kMaxControlMessage = std::size_t{256} << 20;
// The most listening sockets one message may carry.
inline constexpr std::size_t kMaxControlDescriptors = 64;

// The default control socket of a root start: "/run/veltrane/control-" and sixteen hex digits
// drawn from the configuration file's absolute path, then ".sock", so that instances started from
// different files never meet at one socket and --reload finds its instance's one.
std::string DefaultControlSocket(const std::string& configFile);

// The control socket of a configuration: its "control-socket" (resolved already), or the default
// for a start by root that hands off (foreground false); "" when there is none.
std::string ControlSocketPath(const Config& cfg, const std::string& configFile, bool root, bool foreground);

// Makes a listening UNIX stream socket at path, mode 0600, owned by uid and gid (changed only
// when they are not the caller's). A socket file that no process listens on any more (left by
// an ended one) is replaced; a socket in use, or any other kind of file, is an error. makeDir:
// the parent directory is made first when missing (mode 0755). Returns the descriptor
// (close-on-exec).
Result<int> MakeControlSocket(const std::string& path, uid_t uid, gid_t gid, bool makeDir);

// Connects to the control socket at path; an error names the path.
Result<int> ConnectControlSocket(const std::string& path);

// The user id of the process at the other end of a connected UNIX socket.
Result<uid_t> PeerUid(int fd);

// Whether a descriptor is a TCP socket that listens (what --reload passes on).
bool IsListeningTcpSocket(int fd);

// One message: its text and the descriptors that came with it (owned by the receiver).
struct ControlMessage {
  std::string text;
  std::vector<int> fds;
};

using ControlDeadline = std::chrono::steady_clock::time_point;

// Sends text with fds beside its first byte: a four-byte big-endian length, then the text.
Error SendControlMessage(int fd, const std::string& text, const std::vector<int>& fds, ControlDeadline deadline);

// Receives one message of at most maxBytes with at most kMaxControlDescriptors descriptors,
// waiting no later than deadline. On any error every descriptor received is closed again, and
// a text that may hold keys is wiped.
Result<ControlMessage> ReceiveControlMessage(int fd, ControlDeadline deadline,
                                             std::size_t maxBytes = kMaxControlMessage);

// Closes every descriptor of fds and empties it.
void CloseAll(std::vector<int>& fds);

}  // namespace veltrane
