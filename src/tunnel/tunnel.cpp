// Tunnel tasks, the worker threads and the accept loop.
#include "tunnel/tunnel.h"

#include <sched.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <sys/resource.h>
#include <unistd.h>
#if defined(__FreeBSD__)
#include <sys/param.h>
#include <sys/cpuset.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <latch>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/globals.h"
#include "base/status.h"
#include "base/text.h"
#include "config/ticket_keys.h"
#include "tunnel/address.h"
#include "tunnel/asio_common.h"
#include "tunnel/connection.h"
#include "tunnel/listener.h"
#include "tunnel/resolver.h"
#include "tunnel/tls_connect.h"
#include "tunnel/tls_listen.h"

namespace veltrane {
namespace {

using asio::ip::tcp;
using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;

// One event loop per worker thread. A connection lives on one worker for its whole life,
// so its sockets need no locks. Filled once by StartTunnels and only read afterwards.
struct Worker {
  asio::io_context context{1};  // run by one thread: no other thread needs waking for its work
  WorkGuard guard{context.get_executor()};
};
std::vector<std::unique_ptr<Worker>> workers;
std::vector<asio::any_io_executor> executors;

// Between the start of the tunnel tasks and the start of serving: the tunnels that have not
// tried their listener yet, and the tasks whose listener is open and that wait to accept.
// Accepting waits so that no connection is served before the process has given up what it
// needed only to open the listeners. Never destroyed: workers may run while the process ends.
struct StartGate {
  std::mutex mutex;
  std::condition_variable allTried;
  std::size_t untried = 0;
  bool serving = false;
  std::vector<asio::steady_timer*> waiting;  // each on its own worker's reactor
  // The open listeners, each closed on its own worker by CloseListeners; after that none
  // registers any more.
  bool closing = false;
  std::vector<tcp::acceptor*> listening;
};
StartGate& gate = *new StartGate;

void listenerTried() {
  std::lock_guard<std::mutex> lock(gate.mutex);
  if (--gate.untried == 0) gate.allTried.notify_all();
}

// Returns once serving has started.
asio::awaitable<void> untilServing() {
  asio::steady_timer wait(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  {
    std::lock_guard<std::mutex> lock(gate.mutex);
    if (gate.serving) co_return;
    gate.waiting.push_back(&wait);
  }
  co_await wait.async_wait(kNoThrow);
}

// The CPUs this process may run on (a cpuset or taskset may allow fewer than the machine
// has), else the machine's count.
std::size_t usableCpus() {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
#elif defined(__FreeBSD__)
  // Not compiled on the Linux build machines; kept to the one documented call.
  cpuset_t set;
  CPU_ZERO(&set);
  if (::cpuset_getaffinity(CPU_LEVEL_WHICH, CPU_WHICH_PID, -1, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
#endif
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

// Each worker's event loop holds three descriptors for the life of the process. Under a low
// descriptor limit fewer workers leave the rest to the listeners and the connections: one
// worker per 32 descriptors of the limit at most.
std::size_t workerCount() {
  std::size_t n = usableCpus();
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
    // In rlim_t: it is 64 bits wide where size_t has 32, and a cut-down limit must not wrap.
    n = static_cast<std::size_t>(std::min<rlim_t>(n, std::max<rlim_t>(1, lim.rlim_cur / 32)));
  }
  return n;
}

// An exception that escapes a task is a fault of ours; a worker must not carry on without
// the task nor leave the process hanging, so it ends the process with a message.
void runWorker(Worker* w) {
  try {
    w->context.run();
  } catch (const std::exception& e) {
    OutputError(true, 4, options.mono, "Internal error in a tunnel task: %s.", {std::string_view(e.what())});
  } catch (...) {
    OutputError(true, 4, options.mono, "Internal error in a tunnel task: %s.", {"unknown exception"});
  }
}

// Accept failures that mean the process or the system is out of descriptors or memory.
// They persist until something is freed, so the loop waits instead of spinning.
bool isResourceError(const std::error_code& ec) {
  if (ec.category() != asio::error::get_system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return true;
    default:
      return false;
  }
}

// A listener's connection cap. The accept loop counts each accepted connection in; the
// connection counts itself out from whichever worker it ended on, and wakes the loop when
// the loop may be waiting at the cap. The timer is only touched on the loop's own worker.
struct ConnectionCap {
  ConnectionCap(std::int32_t max, const asio::any_io_executor& home) : limit(max), loop(home), wake(home) {}
  const std::int32_t limit;
  std::atomic<std::int32_t> open{0};
  asio::any_io_executor loop;
  asio::steady_timer wake;
};

// Connections accepted and not yet ended: a drain waits for it to reach zero.
std::atomic<std::int64_t> openConnections{0};

// Counts one connection from its accept until the connection task and its relay have
// ended, however they end: held by both, it goes with the last of them. It also holds the
// connection's place under its listener's cap (when there is one) and gives it back.
struct CountedConnection {
  explicit CountedConnection(std::shared_ptr<ConnectionCap> c) : cap(std::move(c)) {
    openConnections.fetch_add(1, std::memory_order_relaxed);
    ConnectionOpened();
    if (cap) cap->open.fetch_add(1);
  }
  CountedConnection(const CountedConnection&) = delete;
  CountedConnection& operator=(const CountedConnection&) = delete;
  ~CountedConnection() {
    // Only a count at the cap can have stopped the loop; below it, nobody waits.
    if (cap && cap->open.fetch_sub(1) >= cap->limit) asio::post(cap->loop, [c = cap] { c->wake.cancel(); });
    openConnections.fetch_sub(1, std::memory_order_release);
    ConnectionEnded();
  }
  std::shared_ptr<ConnectionCap> cap;
};

// Registers a listener to be closed by CloseListeners; false when the listeners are being
// closed already, and this one must close too.
bool registerListener(tcp::acceptor& acceptor) {
  std::lock_guard<std::mutex> lock(gate.mutex);
  if (gate.closing) return false;
  gate.listening.push_back(&acceptor);
  return true;
}

// Returns once the tunnel is below its cap. Waiting accepts nothing: new clients stay in the
// kernel's backlog, and the loop costs nothing until a connection ends.
asio::awaitable<void> waitBelowCap(ConnectionCap& cap) {
  // The count is tested and the wait begun on this worker without a handler running in
  // between, so a wake-up posted by an ending connection always finds the wait or the lower count.
  while (cap.open.load() >= cap.limit) {
    cap.wake.expires_at(asio::steady_timer::time_point::max());
    co_await cap.wake.async_wait(kNoThrow);
  }
}

constexpr std::chrono::milliseconds kFirstPause{5};
constexpr std::chrono::milliseconds kLongestPause{1000};

// Accepts for the life of the process, handing each connection to the next worker in turn.
asio::awaitable<void> acceptLoop(tcp::acceptor acceptor, std::shared_ptr<const Tunnel> tunnel,
                                 std::shared_ptr<TlsServer> server, std::size_t next) {
  if (!registerListener(acceptor)) co_return;
  asio::steady_timer pause(acceptor.get_executor());
  std::chrono::milliseconds backoff{0};
  std::shared_ptr<ConnectionCap> cap;
  if (tunnel->Listen.MaxConnections > 0)
    cap = std::make_shared<ConnectionCap>(tunnel->Listen.MaxConnections, acceptor.get_executor());
  for (;;) {
    if (cap) co_await waitBelowCap(*cap);
    const asio::any_io_executor& target = executors[next];
    auto [ec, client] = co_await acceptor.async_accept(target, kNoThrow);
    // Closed by CloseListeners, on this worker: the tunnel ends here, without a word. Only a
    // closed acceptor ends the loop, so the acceptor outlives the close posted for it.
    if (!acceptor.is_open()) co_return;
    if (ec) {
      Error err = ec.category() == asio::error::get_system_category() ? ErrnoError(ec.value(), "accept")
                                                                      : MakeError("accept: " + ec.message());
      CheckError(err, false, -1, options.mono, "Failed to build connect from client: %s.", {Name(*tunnel)});
      if (isResourceError(ec)) {
        backoff = backoff.count() == 0 ? kFirstPause : std::min(backoff * 2, kLongestPause);
        pause.expires_after(backoff);
        co_await pause.async_wait(kNoThrow);
      }
      continue;
    }
    backoff = std::chrono::milliseconds{0};
    next = next + 1 == executors.size() ? 0 : next + 1;
    asio::co_spawn(target,
                   handleConn(std::move(client), tunnel, server, std::make_shared<const CountedConnection>(cap)),
                   kRethrow);
  }
}

// Runs one tunnel for the life of the process. Returns only when the listener could not
// be opened; accept errors never end it.
asio::awaitable<void> initTunnel(Tunnel record, std::size_t worker, std::shared_ptr<const TicketKeys> ticketKeys) {
  std::string address = JoinHostPort(record.Listen.Addr, record.Listen.Port);
  if (record.Connect.ConnectTLS) validateConnectSettings(record);

  Error err;
  std::shared_ptr<TlsServer> server;
  if (record.Listen.Certs && !record.Listen.Certs->empty()) {
    auto built = buildTlsServer(record, std::move(ticketKeys));
    server = std::move(built.value);
    err = std::move(built.err);
  }
  // The listener's keys live in its context now. The connect side keeps its own: the backend
  // context is built at the first dial.
  ForgetKeyTexts(record.Listen.Certs);
  auto tunnel = std::make_shared<const Tunnel>(std::move(record));
  const Tunnel& t = *tunnel;
  tcp::acceptor acceptor(co_await asio::this_coro::executor);
  if (!err) err = openListener(acceptor, address);
  if (err) {
    CheckError(err, false, -1, options.mono, "Failed to start tunnel: %s.", {Name(t)});
    // One atomic step: exactly one failing tunnel sees the count reach zero.
    if (activeTunnels.fetch_sub(1) - 1 == 0) OutputError(true, 4, options.mono, "No tunnels were activated.");
    listenerTried();
    co_return;
  }
  listenerTried();
  co_await untilServing();
  co_await acceptLoop(std::move(acceptor), std::move(tunnel), std::move(server), worker);
}

#if defined(__GLIBC__)
// Memory freed by ended connections stays in the allocator's per-thread arenas, in pieces
// between blocks still in use, and the process keeps it (measured: rounds of 5,000 abandoned
// handshakes took 270 MB and kept it after every connection had ended, growing each round;
// fewer arenas made it worse). malloc_trim gives the free pages of every arena back. It runs
// on a thread of its own, so no worker waits for it, once load has dropped (a steady load
// never pays for it). The pause first lets the connections that ended last free what they
// held; a second trim a second later takes what was freed while the first one ran (measured:
// without it, one round in six kept about 5 MB more).
constexpr std::chrono::milliseconds kTrimPause{100};
constexpr std::chrono::seconds kSecondTrim{1};

[[noreturn]] void trimFreedMemory() {
  for (;;) {
    WaitForManyEnded();
    std::this_thread::sleep_for(kTrimPause);
    ::malloc_trim(0);
    std::this_thread::sleep_for(kSecondTrim);
    ::malloc_trim(0);
  }
}
#endif

// A worker's event loop makes its descriptors (epoll, wake-up and timer) with the first socket
// on it. They are made here, before any connection is handed over: made later, by a connection
// accepted while the process is out of descriptors, the failure would be thrown inside the
// accept loop and end the process.
bool prepareLoop(asio::io_context& context) {
  try {
    asio::ip::tcp::socket first(context);
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace

void StartTunnels(const Config& cfg) {
  if (workers.empty()) {
    std::size_t n = workerCount();
    for (std::size_t i = 0; i < n; ++i) {
      auto w = std::make_unique<Worker>();
      // Out of descriptors already: serve with the workers there are (at least one).
      if (!prepareLoop(w->context) && !workers.empty()) break;
      // Each loop's name resolver reads the system's configuration now, before the threads run.
      Resolver::Prepare(w->context);
      workers.push_back(std::move(w));
      executors.push_back(workers.back()->context.get_executor());
    }
    for (auto& w : workers) std::thread(runWorker, w.get()).detach();
#if defined(__GLIBC__)
    std::thread(trimFreedMemory).detach();
#endif
  }
  if (!cfg.Tunnels) return;
  {
    std::lock_guard<std::mutex> lock(gate.mutex);
    gate.untried += cfg.Tunnels->size();
  }
  // One key set for every listener: a ticket from one tunnel's listener opens on the others
  // as it does on another instance's.
  std::shared_ptr<const TicketKeys> ticketKeys;
  if (!cfg.TicketKeysData.empty()) {
    auto [keys, err] = ParseTicketKeys(cfg.TicketKeysData);
    CheckError(err, true, 2, options.mono, "Failed to read ticket keys file: %s.", {cfg.TicketKeys});
    ticketKeys = std::make_shared<const TicketKeys>(std::move(keys));
  }
  std::size_t i = 0;
  for (const Tunnel& t : *cfg.Tunnels) {
    std::size_t worker = i++ % executors.size();
    asio::co_spawn(executors[worker], initTunnel(t, worker, ticketKeys), kRethrow);
  }
}

void ForgetKeyTexts(std::optional<std::vector<CertKeyPair>>& pairs) {
  if (!pairs) return;
  for (CertKeyPair& pair : *pairs) {
    WipeSecret(pair.KeyPem);
    WipeSecret(pair.Passphrase);
  }
}

void WaitListenersTried() {
  std::unique_lock<std::mutex> lock(gate.mutex);
  gate.allTried.wait(lock, [] { return gate.untried == 0; });
}

void RunOnWorkers(const std::function<void()>& fn) {
  std::latch done(static_cast<std::ptrdiff_t>(workers.size()));
  for (auto& w : workers) {
    asio::post(w->context, [&fn, &done] {
      fn();
      done.count_down();
    });
  }
  done.wait();
}

void StartServing() {
  std::lock_guard<std::mutex> lock(gate.mutex);
  gate.serving = true;
  for (asio::steady_timer* t : gate.waiting) asio::post(t->get_executor(), [t] { t->cancel(); });
  gate.waiting.clear();
}

void CloseListeners() {
  std::vector<tcp::acceptor*> listeners;
  {
    std::lock_guard<std::mutex> lock(gate.mutex);
    gate.closing = true;
    listeners.swap(gate.listening);
  }
  std::latch done(static_cast<std::ptrdiff_t>(listeners.size()));
  for (tcp::acceptor* a : listeners) {
    asio::post(a->get_executor(), [a, &done] {
      std::error_code ignored;
      a->close(ignored);
      done.count_down();
    });
  }
  done.wait();
}

Error ReloadTunnels(Config cfg, std::vector<PassedListener> passed) {
  (void)cfg;
  for (const PassedListener& p : passed) {
    if (p.fd >= 0) ::close(p.fd);
  }
  return MakeError("reloading the tunnels is not built yet");
}

std::int64_t OpenConnections() { return openConnections.load(std::memory_order_acquire); }

}  // namespace veltrane
