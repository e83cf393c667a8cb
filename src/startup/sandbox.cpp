// Core dumps, capabilities, Landlock and seccomp: what the process gives up on Linux and where
// nothing is built for the platform; FreeBSD's is sandbox_freebsd.cpp.
#include "startup/sandbox.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__linux__)
#include <dirent.h>
#include <dlfcn.h>
#include <linux/capability.h>
#include <netdb.h>
#include <sched.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#if defined(VELTRANE_HAVE_SECCOMP)
#include <seccomp.h>
#endif
#endif

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string_view>
#include <vector>

#include "base/globals.h"
#include "base/status.h"
#include "tunnel/tls_context.h"

namespace veltrane {
namespace {

ConfinedHook confinedHook = nullptr;

// The first port that needs no privilege to bind.
int firstUnprivilegedPort() {
#if defined(__linux__)
  std::ifstream in("/proc/sys/net/ipv4/ip_unprivileged_port_start");
  int port = 0;
  if (in >> port && port >= 0) return port;
#endif
  return 1024;
}

#if defined(__linux__)

// ---- Capabilities (per thread on Linux) ----

void dropEveryCapability() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) == 0 && (data[0].permitted & (1U << CAP_SETPCAP)) != 0) {
    // The bounding set can only shrink with CAP_SETPCAP in effect; a copy started by root
    // kept it for this moment. Numbers past the system's last capability fail harmlessly.
    data[0].effective |= 1U << CAP_SETPCAP;
    ::syscall(SYS_capset, &header, data);
    for (unsigned long cap = 0; cap < 64; ++cap) ::prctl(PR_CAPBSET_DROP, cap, 0L, 0L, 0L);
  }
  ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0L, 0L, 0L);
  __user_cap_header_struct again{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
  ::syscall(SYS_capset, &again, none);
}

// ---- Landlock (declared here: the system's headers may predate the kernel's ABI) ----

#ifndef SYS_landlock_create_ruleset
#define SYS_landlock_create_ruleset 444
#define SYS_landlock_add_rule 445
#define SYS_landlock_restrict_self 446
#endif

constexpr std::uint32_t kRulesetVersion = 1U << 0;
constexpr int kRulePathBeneath = 1;
constexpr std::uint64_t kWriteFile = 1ULL << 1;
constexpr std::uint64_t kReadFile = 1ULL << 2;
constexpr std::uint64_t kMakeReg = 1ULL << 8;
constexpr std::uint64_t kReadDir = 1ULL << 3;
constexpr std::uint64_t kRemoveFile = 1ULL << 5;
constexpr std::uint64_t kScopeAbstractUnixSocket = 1ULL << 0;
constexpr std::uint64_t kScopeSignal = 1ULL << 1;

struct RulesetAttr {
  std::uint64_t handledAccessFs = 0;
  std::uint64_t handledAccessNet = 0;
  std::uint64_t scoped = 0;
};

struct __attribute__((packed)) PathBeneathAttr {
  std::uint64_t allowedAccess;
  std::int32_t parentFd;
};

// Every file right the kernel's ABI knows: what is not handled is not restricted.
std::uint64_t fileRights(int abi) {
  std::uint64_t rights = (1ULL << 13) - 1;  // execute .. make_sym
  if (abi >= 2) rights |= 1ULL << 13;       // refer
  if (abi >= 3) rights |= 1ULL << 14;       // truncate
  if (abi >= 5) rights |= 1ULL << 15;       // ioctl on devices
  return rights;
}

// Read-only files the C library's name resolution opens while serving: its configuration,
// the hosts and services lists, and the modules named in nsswitch.conf. Public files all.
const char* const kResolverFiles[] = {
    "/etc/resolv.conf", "/etc/hosts",     "/etc/nsswitch.conf", "/etc/services",       "/etc/protocols",
    "/etc/gai.conf",    "/etc/host.conf", "/etc/ld.so.cache",   "/etc/localtime",      "/dev/urandom",
    "/etc/hostname",    "/etc/mdns.allow", "/var/lib/misc/services.db",
};

// The directory of the C library (where its name-service modules sit).
std::string libraryDirectory() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&::getaddrinfo), &info) == 0 || info.dli_fname == nullptr) return {};
  std::string_view path = info.dli_fname;
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

std::vector<std::string> nameServiceModules() {
  std::vector<std::string> found;
  std::string dir = libraryDirectory();
  if (dir.empty()) return found;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return found;
  while (const dirent* e = ::readdir(d)) {
    if (std::string_view(e->d_name).starts_with("libnss_")) found.push_back(dir + "/" + e->d_name);
  }
  ::closedir(d);
  return found;
}

#if defined(VELTRANE_HAVE_SECCOMP)
// ---- The system-call filter ----

// The families of calls the serving process makes, with room for the features that build on
// it (timers, half-closed sockets, logs, a control socket): I/O on descriptors it holds,
// sockets, readiness waits, threads, memory, clocks, signals, and the file calls that
// Landlock limits to the allowed files. Names the architecture lacks are skipped.
const char* const kAllowed[] = {
    // reading and writing
    "read", "write", "readv", "writev", "pread64", "pwrite64", "preadv", "pwritev", "preadv2", "pwritev2",
    "recvfrom", "sendto", "recvmsg", "sendmsg", "recvmmsg", "recvmmsg_time64", "sendmmsg", "recv", "send",
    "splice", "tee", "vmsplice", "sendfile", "sendfile64",
    // descriptors
    "close", "close_range", "dup", "dup2", "dup3", "fcntl", "fcntl64", "fsync", "fdatasync", "ftruncate",
    "ftruncate64", "lseek", "_llseek",
    // sockets (socket itself is checked by family below)
    "socketpair", "connect", "accept", "accept4", "bind", "listen", "getsockname", "getpeername", "setsockopt",
    "getsockopt", "shutdown",
    // readiness and wake-ups
    "epoll_create", "epoll_create1", "epoll_ctl", "epoll_wait", "epoll_pwait", "epoll_pwait2", "poll", "ppoll",
    "ppoll_time64", "select", "_newselect", "pselect6", "pselect6_time64", "eventfd", "eventfd2",
    "timerfd_create", "timerfd_settime", "timerfd_settime64", "timerfd_gettime", "timerfd_gettime64", "pipe",
    "pipe2",
    // threads and their locks (clone is checked below)
    "futex", "futex_time64", "futex_waitv", "set_robust_list", "get_robust_list", "rseq", "set_tid_address",
    "sched_yield", "sched_getaffinity", "sched_getparam", "sched_getscheduler", "gettid", "getpid", "getppid",
    "set_tls", "membarrier",
    // memory
    "mmap", "mmap2", "munmap", "mremap", "mprotect", "madvise", "brk", "mlock", "munlock", "mincore",
    // clocks and sleeps
    "clock_gettime", "clock_gettime64", "clock_getres", "clock_getres_time64", "clock_nanosleep",
    "clock_nanosleep_time64", "nanosleep", "gettimeofday", "time",
    // signals (to itself only: kill and tgkill are checked below)
    "rt_sigaction", "rt_sigprocmask", "rt_sigreturn", "sigreturn", "rt_sigtimedwait", "rt_sigtimedwait_time64",
    "rt_sigpending", "rt_sigsuspend", "sigaltstack", "restart_syscall",
    "exit", "exit_group", "getrandom",
    // files: Landlock decides which may be opened or removed
    "open", "openat", "stat", "fstat", "lstat", "newfstatat", "fstatat64", "statx", "stat64", "fstat64", "lstat64",
    "access", "faccessat", "faccessat2", "readlink", "readlinkat", "fstatfs", "fstatfs64", "statfs", "statfs64",
    "getdents64", "getcwd", "unlink", "unlinkat",
    // who and where it runs
    "uname", "getuid", "geteuid", "getgid", "getegid", "getuid32", "geteuid32", "getgid32", "getegid32",
    "getresuid", "getresgid", "getresuid32", "getresgid32", "getgroups", "getgroups32", "getrlimit", "ugetrlimit",
    "getrusage", "sysinfo", "times", "capget",
};

struct FilterFree {
  void operator()(void* ctx) const noexcept { seccomp_release(static_cast<scmp_filter_ctx>(ctx)); }
};
using FilterPtr = std::unique_ptr<void, FilterFree>;

// Argument arg equal to value in its low 32 bits: the kernel reads these arguments as int,
// so the bits above must not let a value slip past the comparison.
scmp_arg_cmp low32(unsigned arg, std::uint64_t value) {
  scmp_arg_cmp c{};
  c.arg = arg;
  c.op = SCMP_CMP_MASKED_EQ;
  c.datum_a = 0xFFFFFFFFULL;
  c.datum_b = value & 0xFFFFFFFFULL;
  return c;
}

// Builds the filter; nullptr with the reason when libseccomp refuses.
FilterPtr buildFilter(std::string& why) {
  FilterPtr ctx(seccomp_init(SCMP_ACT_KILL_PROCESS));
  if (!ctx) {
    why = "seccomp_init failed";
    return nullptr;
  }
  scmp_filter_ctx c = ctx.get();
  // Every thread gets the filter in the same step, the ones that exist already included.
  if (int rc = seccomp_attr_set(c, SCMP_FLTATR_CTL_TSYNC, 1); rc != 0) {
    why = "no thread synchronisation for the filter";
    return nullptr;
  }
  for (const char* name : kAllowed) {
    int nr = seccomp_syscall_resolve_name(name);
    if (nr == __NR_SCMP_ERROR) continue;
    seccomp_rule_add(c, SCMP_ACT_ALLOW, nr, 0);
  }
  int failures = 0;
  auto add = [&](std::uint32_t action, int nr, unsigned count, auto... conditions) {
    if (seccomp_rule_add(c, action, nr, count, conditions...) != 0) ++failures;
  };
  // Sockets of the families serving uses (name resolution asks the kernel's routing socket
  // for the addresses it has).
  for (int family : {AF_UNIX, AF_INET, AF_INET6, AF_NETLINK}) {
    add(SCMP_ACT_ALLOW, SCMP_SYS(socket), 1, low32(0, static_cast<std::uint64_t>(family)));
  }
  // Threads only: serving starts no process. clone3 hides its flags from the filter, so it
  // gets "not implemented" and the C library falls back to clone.
  scmp_arg_cmp thread{};
  thread.arg = 0;
  thread.op = SCMP_CMP_MASKED_EQ;
  thread.datum_a = CLONE_THREAD;
  thread.datum_b = CLONE_THREAD;
  add(SCMP_ACT_ALLOW, SCMP_SYS(clone), 1, thread);
  add(SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0);
  // Device requests: the ones sockets and the output's terminal check use. Anything else
  // (input pushed into a terminal above all) ends the process.
  for (unsigned long request : {FIONBIO, FIONREAD, FIOCLEX, FIONCLEX, FIOASYNC, TCGETS, TIOCGWINSZ, TIOCOUTQ,
                                SIOCGIFINDEX, SIOCGIFNAME, SIOCGIFCONF, SIOCGIFFLAGS, SIOCGIFADDR, SIOCATMARK}) {
    add(SCMP_ACT_ALLOW, SCMP_SYS(ioctl), 1, low32(1, request));
  }
  // Process settings that only read or name things: the process stays not dumpable and
  // keeps its limits.
  for (int option : {PR_GET_DUMPABLE, PR_SET_NAME, PR_GET_NAME, PR_SET_VMA, PR_GET_NO_NEW_PRIVS, PR_CAPBSET_READ,
                     PR_GET_SECCOMP, PR_GET_KEEPCAPS, PR_GET_TIMERSLACK}) {
    add(SCMP_ACT_ALLOW, SCMP_SYS(prctl), 1, low32(0, static_cast<std::uint64_t>(option)));
  }
  // Limits may be read, not changed.
  scmp_arg_cmp readOnly{};
  readOnly.arg = 2;
  readOnly.op = SCMP_CMP_EQ;
  readOnly.datum_a = 0;
  add(SCMP_ACT_ALLOW, SCMP_SYS(prlimit64), 1, readOnly);
  // Signals to itself (abort, raise) only.
  auto self = static_cast<std::uint64_t>(::getpid());
  add(SCMP_ACT_ALLOW, SCMP_SYS(kill), 1, low32(0, self));
  add(SCMP_ACT_ALLOW, SCMP_SYS(tgkill), 1, low32(0, self));
  if (failures != 0) {
    why = "a rule of the filter was refused";
    return nullptr;
  }
  return ctx;
}
#endif  // VELTRANE_HAVE_SECCOMP

#endif  // __linux__

}  // namespace

bool NeedsBindPrivilege(std::int32_t port) { return port > 0 && port < firstUnprivilegedPort() && port <= 65535; }

bool NeedsBindPrivilege(const Config& cfg) {
  if (NeedsBindPrivilege(cfg.Metrics.Port)) return true;
  if (!cfg.Tunnels) return false;
  for (const Tunnel& t : *cfg.Tunnels) {
    if (NeedsBindPrivilege(t.Listen.Port)) return true;
  }
  return false;
}

void SetConfinedHook(ConfinedHook hook) { confinedHook = hook; }
ConfinedHook GetConfinedHook() { return confinedHook; }

#if !defined(__FreeBSD__)

void ProtectSecrets() {
  rlimit none{0, 0};
  ::setrlimit(RLIMIT_CORE, &none);
#if defined(__linux__)
  ::prctl(PR_SET_DUMPABLE, 0L, 0L, 0L, 0L);
#endif
}

struct Confinement::State {
  bool dropCapabilities = false;
  bool sandbox = false;
  int landlockAbi = 0;  // 0: the kernel has none
  int ruleset = -1;
#if defined(__linux__) && defined(VELTRANE_HAVE_SECCOMP)
  FilterPtr filter;
#endif
  std::string filterProblem;
  ~State() {
    if (ruleset >= 0) ::close(ruleset);
  }
};

Confinement::Confinement(bool dropCapabilities, bool sandbox, const std::string& removableIn,
                         const std::string& logFile, const std::vector<std::string>& readable)
    : state_(new State) {
  State& s = *state_;
  s.dropCapabilities = dropCapabilities;
  (void)removableIn;  // used only where Landlock is built
  (void)logFile;
  (void)readable;
#if defined(VELTRANE_SANITIZER_BUILD)
  // The sanitizers' runtimes open their report files, read /proc and may trace the process
  // when they report: a sandbox would hide the very reports those builds are run for.
  s.sandbox = false;
  (void)sandbox;
#else
  s.sandbox = sandbox;
#endif
#if defined(__linux__)
  if (!s.sandbox) return;
  // OpenSSL reads its configuration on first use; read it now, while files can be read,
  // so that a context first built while serving is the same as one built before.
  InitTlsLibrary();

  long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, kRulesetVersion);
  if (abi >= 1) {
    RulesetAttr attr;
    attr.handledAccessFs = fileRights(static_cast<int>(abi));
    if (abi >= 6) attr.scoped = kScopeAbstractUnixSocket | kScopeSignal;
    std::size_t size = abi >= 6 ? sizeof attr : abi >= 4 ? 2 * sizeof(std::uint64_t) : sizeof(std::uint64_t);
    long fd = ::syscall(SYS_landlock_create_ruleset, &attr, size, 0U);
    if (fd >= 0) {
      s.ruleset = static_cast<int>(fd);
      s.landlockAbi = static_cast<int>(abi);
      std::vector<std::string> paths(std::begin(kResolverFiles), std::end(kResolverFiles));
      for (std::string& p : nameServiceModules()) paths.push_back(std::move(p));
      for (std::string& p : TrustStorePaths()) paths.push_back(std::move(p));
      for (const std::string& p : paths) {
        int target = ::open(p.c_str(), O_PATH | O_CLOEXEC);
        if (target < 0) continue;  // absent here: nothing to allow
        struct stat st {};
        std::uint64_t access = kReadFile;
        if (::fstat(target, &st) == 0 && S_ISDIR(st.st_mode)) access |= kReadDir;
        PathBeneathAttr rule{access, target};
        ::syscall(SYS_landlock_add_rule, s.ruleset, kRulePathBeneath, &rule, 0U);
        ::close(target);
      }
      // The pid file is removed at the end. Landlock grants removal per directory, not per
      // file: only removal, nothing to read, write or make there.
      if (!removableIn.empty()) {
        int target = ::open(removableIn.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (target >= 0) {
          PathBeneathAttr rule{kRemoveFile, target};
          ::syscall(SYS_landlock_add_rule, s.ruleset, kRulePathBeneath, &rule, 0U);
          ::close(target);
        }
      }
      // A reload reads the configuration and the files it names again: their directories
      // stay readable, files only (nothing is listed, written or made there).
      for (const std::string& dir : readable) {
        int target = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (target < 0) continue;
        PathBeneathAttr rule{kReadFile, target};
        ::syscall(SYS_landlock_add_rule, s.ruleset, kRulePathBeneath, &rule, 0U);
        ::close(target);
      }
      // A rotation renames the log file away: the new one is made in the same directory.
      if (!logFile.empty()) {
        std::string::size_type slash = logFile.rfind('/');
        std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : logFile.substr(0, slash);
        int target = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (target >= 0) {
          PathBeneathAttr rule{kWriteFile | kMakeReg, target};
          ::syscall(SYS_landlock_add_rule, s.ruleset, kRulePathBeneath, &rule, 0U);
          ::close(target);
        }
      }
    }
  }
#if defined(VELTRANE_HAVE_SECCOMP)
  s.filter = buildFilter(s.filterProblem);
#else
  s.filterProblem = "built without libseccomp";
#endif
#endif  // __linux__
}

Confinement::~Confinement() = default;

void Confinement::ConfineThread() const {
#if defined(__linux__)
  const State& s = *state_;
  if (s.dropCapabilities) dropEveryCapability();
  // No program started from here gains a privilege; Landlock and seccomp require it too.
  ::prctl(PR_SET_NO_NEW_PRIVS, 1L, 0L, 0L, 0L);
  if (s.ruleset >= 0) ::syscall(SYS_landlock_restrict_self, s.ruleset, 0U);
#endif
}

void Confinement::Finish() {
  State& s = *state_;
  if (s.ruleset >= 0) {
    ::close(s.ruleset);
    s.ruleset = -1;
  }
  if (!s.sandbox) return;
#if defined(__linux__)
  if (s.landlockAbi == 0) {
    OutputError(false, -1, options.mono, "The kernel offers no Landlock: the sandbox leaves files open to the serving process.");
  }
#if defined(VELTRANE_HAVE_SECCOMP)
  if (s.filter) {
    int rc = seccomp_load(static_cast<scmp_filter_ctx>(s.filter.get()));
    s.filter.reset();
    if (rc != 0) s.filterProblem = "the kernel refused it";
  }
#endif
  if (!s.filterProblem.empty()) {
    OutputError(false, -1, options.mono, "The sandbox has no system call filter: %s.", {s.filterProblem});
  }
#endif
}

bool SandboxBuilt() {
#if defined(__linux__) && defined(VELTRANE_HAVE_SECCOMP) && !defined(VELTRANE_SANITIZER_BUILD)
  return true;
#else
  return false;
#endif
}

#endif  // !__FreeBSD__

}  // namespace veltrane
