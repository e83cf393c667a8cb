// Capsicum and libcasper: what the serving process gives up on FreeBSD, and the broker it dials through.
#include "startup/sandbox.h"

#include <sys/types.h>  // first: FreeBSD's system headers use its types
#include <sys/capsicum.h>
#include <sys/ioctl.h>
#include <sys/nv.h>
#include <sys/procctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/ttycom.h>
#include <termios.h>  // TIOCGETA is sized by struct termios
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <libcasper.h>
#include <casper/cap_net.h>

#include <asio.hpp>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/globals.h"
#include "base/path.h"
#include "base/status.h"
#include "config/discovery.h"
#include "tunnel/net_broker.h"
#include "tunnel/tls_context.h"

namespace veltrane {
namespace {

// ---- The rights each kept descriptor is limited to ----

// A socket accepted from a listener starts with the listener's rights, ioctls and fcntls, so a
// listener keeps what its connections need: reading, writing, readiness, half-close, options
// (keep-alive, the read low-water mark, kernel TLS), their ends, and non-blocking mode.
constexpr cap_ioctl_t kSocketIoctls[] = {FIONBIO, FIONREAD, FIOCLEX, FIONCLEX};
// What the output's terminal check asks (isatty); nothing that pushes input into a terminal.
constexpr cap_ioctl_t kTerminalIoctls[] = {TIOCGETA};

struct Limit {
  cap_rights_t rights;
  const cap_ioctl_t* ioctls = nullptr;  // nullptr: no ioctl at all
  std::size_t ioctlCount = 0;
  std::uint32_t fcntls = 0;
};

Limit listenerLimit() {
  Limit l;
  cap_rights_init(&l.rights, CAP_ACCEPT, CAP_EVENT, CAP_RECV, CAP_SEND, CAP_SHUTDOWN, CAP_GETSOCKOPT, CAP_SETSOCKOPT,
                  CAP_GETPEERNAME, CAP_GETSOCKNAME, CAP_FSTAT, CAP_FCNTL, CAP_IOCTL);
  l.ioctls = kSocketIoctls;
  l.ioctlCount = std::size(kSocketIoctls);
  l.fcntls = CAP_FCNTL_GETFL | CAP_FCNTL_SETFL;
  return l;
}

// Standard input is never read while serving, only looked at; standard output and error are
// written (a file among them needs the seek right unless it is in append mode).
Limit standardLimit(int fd) {
  Limit l;
  if (fd == STDIN_FILENO) {
    cap_rights_init(&l.rights, CAP_READ, CAP_EVENT, CAP_FSTAT, CAP_FCNTL, CAP_IOCTL);
  } else {
    cap_rights_init(&l.rights, CAP_WRITE, CAP_SEEK, CAP_EVENT, CAP_FSTAT, CAP_FCNTL, CAP_IOCTL);
  }
  l.ioctls = kTerminalIoctls;
  l.ioctlCount = std::size(kTerminalIoctls);
  l.fcntls = CAP_FCNTL_GETFL;
  return l;
}

// The log file: appended to and flushed, never read.
Limit writtenFileLimit() {
  Limit l;
  cap_rights_init(&l.rights, CAP_WRITE, CAP_SEEK, CAP_FSYNC, CAP_FSTAT, CAP_FCNTL);
  l.fcntls = CAP_FCNTL_GETFL;
  return l;
}

Limit readFileLimit() {
  Limit l;
  cap_rights_init(&l.rights, CAP_READ, CAP_SEEK, CAP_FSTAT, CAP_FCNTL);
  l.fcntls = CAP_FCNTL_GETFL;
  return l;
}

// The directories kept open to be named in the *at calls: the log file's, where a rotation
// makes the new file, and the pid file's, where the file is removed at the end.
struct KeptDirectories {
  struct Id {
    bool set = false;
    dev_t dev{};
    ino_t ino{};
    bool is(const struct stat& st) const { return set && st.st_dev == dev && st.st_ino == ino; }
  };
  Id log, pid;
};

KeptDirectories::Id directoryId(const std::string& path) {
  KeptDirectories::Id id;
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return id;
  id.set = true;
  id.dev = st.st_dev;
  id.ino = st.st_ino;
  return id;
}

// A file opened through a directory descriptor gets no more rights than the directory has, so
// the log's directory carries the log file's rights besides making it; the pid file's may only
// remove. Neither may read.
Limit directoryLimit(bool log, bool pid) {
  Limit l;
  if (log && pid) {
    cap_rights_init(&l.rights, CAP_LOOKUP, CAP_CREATE, CAP_WRITE, CAP_SEEK, CAP_FSYNC, CAP_FSTAT, CAP_FCNTL,
                    CAP_UNLINKAT);
  } else if (log) {
    cap_rights_init(&l.rights, CAP_LOOKUP, CAP_CREATE, CAP_WRITE, CAP_SEEK, CAP_FSYNC, CAP_FSTAT, CAP_FCNTL);
  } else {
    cap_rights_init(&l.rights, CAP_LOOKUP, CAP_UNLINKAT, CAP_FSTAT);
  }
  l.fcntls = CAP_FCNTL_GETFL;
  return l;
}

// Which limit a descriptor the process holds gets: standard streams, listening sockets (TCP
// listeners and the control socket), regular files (the log) and the kept directories. The
// rest (the reactor's kqueue and its wake-up pipe, the casper channel, the syslog socket, a
// directory of no known use) keep their rights: capability mode already stops each of them
// from reaching anything new. false: leave it as it is.
bool limitFor(int fd, const KeptDirectories& dirs, Limit& out) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) {
    if (!dirs.log.is(st) && !dirs.pid.is(st)) return false;
    out = directoryLimit(dirs.log.is(st), dirs.pid.is(st));
    return true;
  }
  if (fd <= STDERR_FILENO) {
    out = standardLimit(fd);
    return true;
  }
  if (S_ISSOCK(st.st_mode)) {
    int listening = 0;
    socklen_t length = sizeof listening;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 || listening == 0) return false;
    out = listenerLimit();
    return true;
  }
  if (S_ISREG(st.st_mode)) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags == -1) return false;
    out = (flags & O_ACCMODE) == O_RDONLY ? readFileLimit() : writtenFileLimit();
    return true;
  }
  return false;
}

// Limits every descriptor that limitFor knows; the first failure is kept in problem.
void limitKeptDescriptors(const KeptDirectories& dirs, std::string& problem) {
  long most = ::sysconf(_SC_OPEN_MAX);
  if (most <= 0 || most > (1L << 20)) most = 1L << 20;
  for (int fd = 0; fd < static_cast<int>(most); ++fd) {
    Limit l;
    if (!limitFor(fd, dirs, l)) continue;
    bool ok = ::cap_rights_limit(fd, &l.rights) == 0;
    if (ok && l.ioctls != nullptr) ok = ::cap_ioctls_limit(fd, l.ioctls, l.ioctlCount) == 0;
    if (ok) ok = ::cap_fcntls_limit(fd, l.fcntls) == 0;
    if (!ok && problem.empty()) problem = std::string("limiting a descriptor failed: ") + std::strerror(errno);
  }
}

// ---- The network broker: casper's network service, limited to the configured backends ----

// The one channel to the service. A channel is no place for two callers at once, so one thread
// of its own makes every call on it; the workers await the answers.
struct Broker {
  cap_channel_t* net = nullptr;
  asio::thread_pool thread{1};
  NetBroker calls;
};

// Made once by the constructor and kept for the life of the process (dials use it until the end).
Broker* broker = nullptr;

// The error the system's resolver gives for the outcome, in asio's words, as the dial's own
// lookups report it.
std::error_code lookupError(int status) {
  switch (status) {
    case EAI_NONAME:
      return asio::error::host_not_found;
    case EAI_AGAIN:
      return asio::error::host_not_found_try_again;
    case EAI_MEMORY:
      return asio::error::no_memory;
    default:
      return asio::error::no_recovery;
  }
}

// A lookup on the channel (blocking: on the broker's thread only). The port is part of what the
// service was limited to, so it is asked with the name.
HostAnswer lookupOnChannel(const std::string& host, unsigned short port) {
  HostAnswer answer;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  int status = ::cap_getaddrinfo(broker->net, host.c_str(), service.c_str(), &hints, &found);
  if (status != 0) {
    answer.error = lookupError(status);
    return answer;
  }
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      std::array<unsigned char, 4> bytes;
      std::memcpy(bytes.data(), &in->sin_addr, bytes.size());
      answer.addresses.emplace_back(asio::ip::address_v4(bytes));
    } else if (a->ai_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
      std::array<unsigned char, 16> bytes;
      std::memcpy(bytes.data(), &in6->sin6_addr, bytes.size());
      answer.addresses.emplace_back(asio::ip::address_v6(bytes, in6->sin6_scope_id));
    }
  }
  ::freeaddrinfo(found);
  if (answer.addresses.empty()) answer.error = asio::error::host_not_found;
  return answer;
}

// The lookup runs on the broker's thread, bounded by the dial's deadline; a late answer is
// dropped there.
asio::awaitable<HostAnswer> brokeredLookup(std::string host, unsigned short port, Deadline deadline) {
  std::optional<HostAnswer> answer = co_await AwaitOffThread<HostAnswer>(
      broker->thread, [host = std::move(host), port] { return lookupOnChannel(host, port); }, deadline);
  if (answer) co_return std::move(*answer);
  HostAnswer late;
  late.timedOut = true;
  co_return late;
}

// The socket is non-blocking, so the service's connect(2) returns at once (EINPROGRESS) and the
// worker waits for the socket itself. The broker's thread connects a descriptor of its own for
// the same socket: a dial that gives up may close and reuse its number meanwhile.
asio::awaitable<int> brokeredConnect(int fd, asio::ip::tcp::endpoint endpoint) {
  int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) co_return errno;
  std::optional<int> started = co_await AwaitOffThread<int>(
      broker->thread,
      [own, endpoint] {
        int rc = ::cap_connect(broker->net, own, endpoint.data(), static_cast<socklen_t>(endpoint.size()));
        int err = rc == 0 ? 0 : errno;
        ::close(own);
        return err;
      },
      Deadline{});
  co_return started.value_or(ECANCELED);
}

// The backends of the configuration as the service's limit names them: host and port text. An
// empty host is this host, which the dial tries as ::1 and then 127.0.0.1.
std::set<std::pair<std::string, std::string>> configuredBackends() {
  std::set<std::pair<std::string, std::string>> out;
  if (!config.Tunnels) return out;
  for (const Tunnel& t : *config.Tunnels) {
    if (t.Connect.Port <= 0 || t.Connect.Port > 65535) continue;
    std::string port = std::to_string(t.Connect.Port);
    if (t.Connect.Addr.empty()) {
      out.emplace("::1", port);
      out.emplace("127.0.0.1", port);
    } else {
      out.emplace(t.Connect.Addr, port);
    }
  }
  return out;
}

// Opens casper's network service limited to looking up the configured backends and connecting
// to the addresses those lookups gave. A numeric backend is dialled without a lookup, so it is
// looked up once here, which lets the service connect to it. "" once the broker is in place,
// else why not.
std::string openBroker() {
  auto backends = configuredBackends();
  if (backends.empty()) return {};  // nothing is ever dialled
  cap_channel_t* casper = ::cap_init();
  if (casper == nullptr) return std::string("no casper daemon: ") + std::strerror(errno);
  cap_channel_t* net = ::cap_service_open(casper, "system.net");
  int openError = errno;
  ::cap_close(casper);
  if (net == nullptr) return std::string("no system.net service: ") + std::strerror(openError);
  cap_net_limit_t* limit = ::cap_net_limit_init(net, CAPNET_NAME2ADDR | CAPNET_CONNECTDNS);
  if (limit == nullptr) {
    ::cap_close(net);
    return "the system.net service cannot be limited";
  }
  for (const auto& [host, port] : backends) {
    if (::cap_net_limit_name2addr(limit, host.c_str(), port.c_str()) == nullptr) {
      ::cap_net_free(limit);
      ::cap_close(net);
      return "the system.net service cannot be limited to " + host;
    }
  }
  // The limit is the service's from here on, applied or not.
  if (::cap_net_limit(limit) != 0) {
    int limitError = errno;
    ::cap_close(net);
    return std::string("limiting the system.net service failed: ") + std::strerror(limitError);
  }
  broker = new Broker;
  broker->net = net;
  for (const auto& [host, port] : backends) {
    std::error_code ec;
    asio::ip::make_address(host, ec);
    if (ec) continue;  // a name is looked up at each dial
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (::cap_getaddrinfo(net, host.c_str(), port.c_str(), &hints, &found) == 0) ::freeaddrinfo(found);
  }
  broker->calls.lookup = &brokeredLookup;
  broker->calls.connect = &brokeredConnect;
  return {};
}

}  // namespace

void ProtectSecrets() {
  rlimit none{0, 0};
  ::setrlimit(RLIMIT_CORE, &none);
  // No core and no debugger attach, the process's own user included.
  int disable = PROC_TRACE_CTL_DISABLE;
  ::procctl(P_PID, ::getpid(), PROC_TRACE_CTL, &disable);
}

struct Confinement::State {
  bool sandbox = false;
  std::string brokerProblem;
  KeptDirectories dirs;
};

Confinement::Confinement(bool dropCapabilities, bool sandbox, const std::string& removableIn,
                         const std::string& logFile, const std::vector<std::string>& readable)
    : state_(new State) {
  State& s = *state_;
  // The run-as user has no privilege to drop. Capability mode opens nothing by name, so the
  // directories a reload reads from cannot stay readable: a reload there fails and says why.
  (void)dropCapabilities;
  (void)readable;
#if defined(VELTRANE_SANITIZER_BUILD)
  s.sandbox = false;
  (void)sandbox;
#else
  s.sandbox = sandbox;
#endif
  if (!s.sandbox) return;
  // OpenSSL reads its configuration on first use: now, while files can be read.
  InitTlsLibrary();
  // Contexts built while serving (a connect side's at its first dial, a reload's) cannot read
  // the system's trust store by path: they get the copy read now.
  PreloadSystemTrustStore();
  s.brokerProblem = openBroker();
  s.dirs.pid = directoryId(removableIn);
  if (!logFile.empty()) s.dirs.log = directoryId(DirName(logFile));
}

Confinement::~Confinement() = default;

// Capability mode belongs to the process, not to a thread: nothing to do per thread.
void Confinement::ConfineThread() const {}

void Confinement::Finish() {
  State& s = *state_;
  if (!s.sandbox) return;
  std::string problem;
  limitKeptDescriptors(s.dirs, problem);
  // Without the broker, capability mode would leave no way to a backend: the process serves
  // outside it and says so.
  if (!s.brokerProblem.empty()) {
    OutputError(false, -1, options.mono, "The sandbox is off: %s.", {s.brokerProblem});
    return;
  }
  if (broker != nullptr) SetNetBroker(&broker->calls);
  if (::cap_enter() != 0) {
    OutputError(false, -1, options.mono, "The sandbox is off: capability mode was refused (%s).",
                {std::string(std::strerror(errno))});
    return;
  }
  if (!problem.empty()) {
    OutputError(false, -1, options.mono, "The sandbox keeps full rights on a descriptor: %s.", {problem});
  }
}

bool SandboxBuilt() {
#if defined(VELTRANE_SANITIZER_BUILD)
  return false;
#else
  return true;
#endif
}

}  // namespace veltrane
