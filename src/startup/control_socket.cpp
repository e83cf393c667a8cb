// The control socket: its default name, making it safely, peer credentials, and the framed
// messages with descriptors beside them.
#include "startup/control_socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "base/fd.h"
#include "base/path.h"
#include "base/text.h"

namespace veltrane {
namespace {

// Shared by MakeControlSocket and ConnectControlSocket, so both sides accept and refuse the same
// names.
Result<sockaddr_un> socketAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The >= leaves room for the terminator: where sun_path holds 108 bytes, a path of 107 fits and
  // one of 108 is refused. A NUL inside the name would end it early and reach a different socket.
  if (path.empty() || path.size() >= sizeof addr.sun_path || path.find('\0') != std::string::npos) {
    return {{}, MakeError("socket name " + path + " is empty or too long")};
  }
  // The terminating NUL comes from the zeroed addr, not from this copy.
  std::memcpy(addr.sun_path, path.data(), path.size());
  return {addr, {}};
}

// Milliseconds left until deadline for poll, never negative.
int msLeft(ControlDeadline deadline) {
  // The cast truncates, so less than one whole millisecond left already counts as none.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  // The cap keeps the cast to int in range. It is no timeout: with 90 seconds left waitReady polls
  // for 60,000 ms, then asks again and gets about 30,000.
  return left.count() > 60'000 ? 60'000 : static_cast<int>(left.count());
}

// Waits until fd is ready for events or deadline passes.
Error waitReady(int fd, short events, ControlDeadline deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int left = msLeft(deadline);
    // Checked before poll, so a passed deadline fails even when fd is ready.
    if (left == 0) return ErrnoError(ETIMEDOUT, "control socket");
    int n = ::poll(&p, 1, left);
    if (n == -1 && errno == EINTR) continue;
    if (n == -1) return ErrnoError(errno, "poll");
    // Also taken for POLLERR and POLLHUP; the send or receive that follows reports what happened.
    // A result of 0 goes round again, and msLeft alone decides that time is up.
    if (n == 1) return {};
  }
}

// Whether some process accepts connections at path.
bool socketInUse(const sockaddr_un& addr) {
  FdOwner fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() == -1) return true;  // cannot tell: keep the file
  // Only a refused connection proves that nobody listens. Success and every other error, such as
  // missing permission, count as in use, so the caller keeps the file.
  return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 || errno != ECONNREFUSED;
}

// Bytes 00 00 01 02 give 258. Each byte is widened before its shift, since a first byte of 0x80 or
// more would not fit a signed int.
std::uint32_t bigEndian(const unsigned char* b) {
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | std::uint32_t{b[3]};
}

// Takes the descriptors of every SCM_RIGHTS message of msg into fds.
void takeDescriptors(msghdr& msg, std::vector<int>& fds) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    // cmsg_len counts the header too: with four-byte ints, three descriptors leave 12 bytes, hence
    // 3.
    std::size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < n; ++i) {
      int fd;
      // Copied bytewise because the data need not be aligned for an int.
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      fds.push_back(fd);
    }
  }
}

}  // namespace

std::string DefaultControlSocket(const std::string& configFile) {
  auto [abs, err] = AbsPath(configFile);
  // Without an absolute path the name is hashed as given, so the result then depends on how it was
  // spelled.
  const std::string& name = err ? configFile : abs;
  std::uint64_t h = 14695981039346656037ULL;  // FNV-1a: stable across builds and platforms
  // Unsigned, so that bytes from 0x80 up are not sign-extended into the upper bits of the hash.
  for (unsigned char c : name) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex(16, '0');
  // Filled from the right, lowest four bits first: a hash of 0x1F would give fourteen zeros and
  // then "1f".
  for (int i = 15; i >= 0; --i) {
    hex[static_cast<std::size_t>(i)] = kHex[h & 0xF];
    h >>= 4;
  }
  return std::string(kDefaultControlDir) + "/control-" + hex + ".sock";
}

std::string ControlSocketPath(const Config& cfg, const std::string& configFile, bool root, bool foreground) {
  // A configured name wins in every mode, a foreground or non-root start included.
  if (!cfg.ControlSocket.empty()) return cfg.ControlSocket;
  if (root && !foreground) return DefaultControlSocket(configFile);
  return {};
}

Result<int> MakeControlSocket(const std::string& path, uid_t uid, gid_t gid, bool makeDir) {
  auto [addr, addrErr] = socketAddress(path);
  if (addrErr) return {-1, addrErr};
  if (makeDir) {
    std::string dir = DirName(path);
    // Makes the last directory only; a missing one above it is an error.
    if (::mkdir(dir.c_str(), 0755) == -1 && errno != EEXIST) return {-1, ErrnoError(errno, "mkdir", dir)};
  }
  struct stat st {};
  // lstat judges a symbolic link itself, so a link is refused below even when it points to a
  // socket.
  if (::lstat(path.c_str(), &st) == 0) {
    // Only a socket nobody listens on is ours to replace: an operator's file never is.
    if (!S_ISSOCK(st.st_mode)) return {-1, MakeError("listen " + path + ": a file that is no socket is in the way")};
    if (socketInUse(addr)) return {-1, MakeError("listen " + path + ": in use by a serving process")};
    if (::unlink(path.c_str()) == -1 && errno != ENOENT) return {-1, ErrnoError(errno, "unlink", path)};
  } else if (errno != ENOENT) {
    return {-1, ErrnoError(errno, "lstat", path)};
  }

  FdOwner fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() == -1) return {-1, ErrnoError(errno, "socket")};
  // Made 0600 from the start: no moment in which another user could connect.
  mode_t old = ::umask(0177);
  // bind creates the file with 0777 less the mask 0177, which is 0600. The mask belongs to the
  // whole process, so it is put back at once, whether or not bind worked.
  int rc = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  int bindErr = errno;
  ::umask(old);
  if (rc == -1) return {-1, ErrnoError(bindErr, "bind", path)};
  auto fail = [&](const char* op) {
    // Saved first, since unlink may overwrite errno.
    int e = errno;
    ::unlink(path.c_str());
    return Result<int>{-1, ErrnoError(e, op, path)};
  };
  // lchown: a name swapped for a link meanwhile never hands another file to the run-as user.
  if ((uid != ::geteuid() || gid != ::getegid()) && ::lchown(path.c_str(), uid, gid) == -1) return fail("chown");
  // Last on purpose: until this call connections are refused, so nobody gets in before the owner
  // is right.
  if (::listen(fd.get(), 16) == -1) return fail("listen");
  return {fd.release(), {}};
}

Result<int> ConnectControlSocket(const std::string& path) {
  auto [addr, addrErr] = socketAddress(path);
  if (addrErr) return {-1, addrErr};
  FdOwner fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() == -1) return {-1, ErrnoError(errno, "socket")};
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc == -1 && errno == EINTR);
  if (rc == -1) return {-1, ErrnoError(errno, "dial unix", path)};
  return {fd.release(), {}};
}

Result<uid_t> PeerUid(int fd) {
#if defined(SO_PEERCRED) && defined(__linux__)
  ucred cred{};
  socklen_t len = sizeof cred;
  // On failure the id is 0, which is also root's, so callers must check the error before using it.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == -1) return {0, ErrnoError(errno, "getsockopt")};
  return {cred.uid, {}};
#else
  uid_t uid = 0;
  gid_t gid = 0;
  if (::getpeereid(fd, &uid, &gid) == -1) return {0, ErrnoError(errno, "getpeereid")};
  return {uid, {}};
#endif
}

bool IsListeningTcpSocket(int fd) {
  int type = 0;
  int listening = 0;
  socklen_t len = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == -1 || type != SOCK_STREAM) return false;
  // getsockopt overwrites len with the size it wrote, so it is set anew before each call.
  len = sizeof listening;
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == -1 || listening == 0) return false;
  sockaddr_storage ss{};
  len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == -1) return false;
  // A listening UNIX socket passes both tests above; only the address family tells it apart.
  return ss.ss_family == AF_INET || ss.ss_family == AF_INET6;
}

// One deadline covers header and text together. An error midway leaves a partial message in the
// stream, so the connection cannot carry another one.
Error SendControlMessage(int fd, const std::string& text, const std::vector<int>& fds, ControlDeadline deadline) {
  if (text.size() > kMaxControlMessage) return MakeError("control message too large");
  if (fds.size() > kMaxControlDescriptors) return MakeError("too many listening sockets");
  // The limit checked above, 256 MiB, keeps this cast from losing bits.
  const auto size = static_cast<std::uint32_t>(text.size());
  unsigned char head[4] = {static_cast<unsigned char>(size >> 24), static_cast<unsigned char>(size >> 16),
                           static_cast<unsigned char>(size >> 8), static_cast<unsigned char>(size)};
  // The header goes alone with the descriptors: they travel with its first byte.
  std::vector<char> control(fds.empty() ? 0 : CMSG_SPACE(fds.size() * sizeof(int)));
  iovec iov{head, sizeof head};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  if (!fds.empty()) {
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    // Finds the header only once msg_control and msg_controllen are set.
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(fds.size() * sizeof(int));
    std::memcpy(CMSG_DATA(c), fds.data(), fds.size() * sizeof(int));
  }
  std::size_t sentHead = 0;
  while (sentHead < sizeof head) {
    if (Error e = waitReady(fd, POLLOUT, deadline)) return e;
    // MSG_DONTWAIT keeps a blocking descriptor from sleeping past the deadline; MSG_NOSIGNAL turns
    // a vanished peer into an error instead of SIGPIPE.
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n == -1 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n == -1) return ErrnoError(errno, "sendmsg");
    sentHead += static_cast<std::size_t>(n);
    // After a short send of one byte, the next round sends the other three.
    iov.iov_base = head + sentHead;
    iov.iov_len = sizeof head - sentHead;
    msg.msg_control = nullptr;  // sent with the first byte
    msg.msg_controllen = 0;
  }
  std::size_t sent = 0;
  while (sent < text.size()) {
    if (Error e = waitReady(fd, POLLOUT, deadline)) return e;
    ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n == -1 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n == -1) return ErrnoError(errno, "send");
    sent += static_cast<std::size_t>(n);
  }
  return {};
}

Result<ControlMessage> ReceiveControlMessage(int fd, ControlDeadline deadline, std::size_t maxBytes) {
  ControlMessage out;
  auto fail = [&out](Error e) {
    CloseAll(out.fds);
    WipeSecret(out.text);
    out.text.clear();
    return Result<ControlMessage>{{}, std::move(e)};
  };
  unsigned char head[4];
  std::size_t got = 0;
  alignas(cmsghdr) char control[CMSG_SPACE(kMaxControlDescriptors * sizeof(int))];
  // Descriptors may only come with the header: every read of it takes them.
  while (got < sizeof head) {
    if (Error e = waitReady(fd, POLLIN, deadline)) return fail(e);
    iovec iov{head + got, sizeof head - got};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    int flags = MSG_DONTWAIT;
#ifdef MSG_CMSG_CLOEXEC
    // Set on receipt, so no exec in another thread can inherit the descriptors first.
    flags |= MSG_CMSG_CLOEXEC;
#endif
    ssize_t n = ::recvmsg(fd, &msg, flags);
    if (n == -1 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n == -1) return fail(ErrnoError(errno, "recvmsg"));
    // Taken before any check of the result, so that fail closes them too.
    takeDescriptors(msg, out.fds);
    if ((msg.msg_flags & MSG_CTRUNC) != 0) return fail(MakeError("too many descriptors in one request"));
    if (n == 0) return fail(MakeError(got == 0 ? "connection closed" : "request cut short"));
    got += static_cast<std::size_t>(n);
  }
  const std::size_t size = bigEndian(head);
  // Checked before the resize: the peer's stated length alone never makes this side allocate more
  // than maxBytes.
  if (size > maxBytes) return fail(MakeError("request of " + std::to_string(size) + " bytes is too large"));
  // Sized once, so reading never moves the text and leaves an unwiped copy behind.
  out.text.resize(size);
  std::size_t read = 0;
  while (read < size) {
    if (Error e = waitReady(fd, POLLIN, deadline)) return fail(e);
    // Asks for no more than this message still lacks, so bytes of a following one stay in the
    // socket.
    ssize_t n = ::recv(fd, out.text.data() + read, size - read, MSG_DONTWAIT);
    if (n == -1 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n == -1) return fail(ErrnoError(errno, "recv"));
    if (n == 0) return fail(MakeError("request cut short"));
    read += static_cast<std::size_t>(n);
  }
  return {std::move(out), {}};
}

void CloseAll(std::vector<int>& fds) {
  for (int fd : fds) ::close(fd);
  // Emptied so that a second call cannot close numbers the system has since given to other files.
  fds.clear();
}

}  // namespace veltrane
