// Tunnel tasks, the worker threads and the accept loop.
#include "tunnel/tunnel.h"

#include <sched.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <sys/resource.h>
#include <sys/socket.h>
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
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/globals.h"
#include "base/messages.h"
#include "base/status.h"
#include "base/text.h"
#include "config/extension_values.h"
#include "config/ticket_keys.h"
#include "tunnel/address.h"
#include "tunnel/asio_common.h"
#include "tunnel/connection.h"
#include "tunnel/connection_log.h"
#include "tunnel/dial.h"
#include "tunnel/error_code.h"
#include "tunnel/listener.h"
#include "tunnel/metrics.h"
#include "tunnel/metrics_endpoint.h"
#include "tunnel/relay.h"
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
  // Connections handed to this worker and not yet ended; the accept loops read it to choose.
  std::atomic<std::int64_t> open{0};
};
std::vector<std::unique_ptr<Worker>> workers;
std::vector<asio::any_io_executor> executors;

struct Listener;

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
  std::vector<std::shared_ptr<Listener>> listening;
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
void runWorker(Worker* w, std::size_t index) {
  SetMetricsWorker(index);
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
  std::atomic<std::int32_t> limit;  // a reload may change it
  std::atomic<std::int32_t> open{0};
  asio::any_io_executor loop;
  asio::steady_timer wake;
};

// The drain time of the configuration that serves: a reload may change it.
std::atomic<std::int32_t> drainSeconds{0};

// Connections accepted and not yet ended: a drain waits for it to reach zero, and is woken
// when it does.
std::atomic<std::int64_t> openConnections{0};
std::mutex allEndedMutex;
std::condition_variable allEnded;
bool stopWaiting = false;  // under allEndedMutex

// Counts one connection from its accept until the connection task and its relay have
// ended, however they end: held by both, it goes with the last of them. It also holds the
// connection's place under its listener's cap (when there is one) and gives it back, and
// the runtime the connection was accepted with.
struct CountedConnection {
  CountedConnection(std::shared_ptr<ConnectionCap> c, std::shared_ptr<const TunnelRuntime> r,
                    std::atomic<std::int64_t>& onWorker)
      : cap(std::move(c)), runtime(std::move(r)), workerOpen(onWorker) {
    workerOpen.fetch_add(1, std::memory_order_relaxed);
    openConnections.fetch_add(1, std::memory_order_relaxed);
    ConnectionOpened();
    if (cap) cap->open.fetch_add(1);
  }
  CountedConnection(const CountedConnection&) = delete;
  CountedConnection& operator=(const CountedConnection&) = delete;
  ~CountedConnection() {
    // Only a count at the cap can have stopped the loop; below it, nobody waits.
    if (cap && cap->open.fetch_sub(1) >= cap->limit.load()) asio::post(cap->loop, [c = cap] { c->wake.cancel(); });
    if (openConnections.fetch_sub(1, std::memory_order_release) == 1) {
      // The lock orders this with a drain that has just found connections open and is about
      // to wait: it either sees zero or is waiting when woken.
      std::lock_guard<std::mutex> lock(allEndedMutex);
      allEnded.notify_all();
    }
    workerOpen.fetch_sub(1, std::memory_order_relaxed);
    ConnectionEnded();
  }
  std::shared_ptr<ConnectionCap> cap;
  std::shared_ptr<const TunnelRuntime> runtime;
  std::atomic<std::int64_t>& workerOpen;
};

// One open listener: its socket and the runtime that new connections take. The address never
// changes; everything else is touched only on the listener's own worker (a reload posts its
// changes there), so the accept loop needs no lock.
struct Listener {
  Listener(const asio::any_io_executor& home, std::string at, std::size_t worker)
      : acceptor(home), address(std::move(at)), next(worker) {}
  tcp::acceptor acceptor;
  const std::string address;
  std::size_t next;  // the worker that gets the next connection
  std::shared_ptr<const TunnelRuntime> runtime;
  std::shared_ptr<ConnectionCap> cap;  // null: no cap
  // Every runtime this listener has given its connections that some connection still holds:
  // the connections that a removal ends once its drain time has passed.
  std::vector<std::weak_ptr<const TunnelRuntime>> given;
};

// Gives the listener the runtime for its next connections, and its cap. Runs on the
// listener's worker. A cap made anew counts only the connections accepted from then on.
void takeRuntime(Listener& l, std::shared_ptr<const TunnelRuntime> runtime) {
  const std::int32_t max = runtime->record->Listen.MaxConnections;
  // What the status document shows of the tunnel is what serves from now on.
  if (runtime->metrics) {
    const Tunnel& t = *runtime->record;
    runtime->metrics->SetConfiguration(t);
    auto certs = CertificatesOf(t.Listen.Certs);
    auto client = CertificatesOf(t.Connect.Certs);
    certs.insert(certs.end(), client.begin(), client.end());
    runtime->metrics->SetCertificates(std::move(certs));
  }
  if (l.cap) l.cap->wake.cancel();  // a loop waiting at the old limit looks again
  if (max <= 0) {
    l.cap.reset();
  } else if (l.cap) {
    l.cap->limit.store(max);
  } else {
    l.cap = std::make_shared<ConnectionCap>(max, l.acceptor.get_executor());
  }
  std::erase_if(l.given, [](const std::weak_ptr<const TunnelRuntime>& r) { return r.expired(); });
  l.given.push_back(runtime);
  l.runtime = std::move(runtime);
}

// Hands an accepted client to the connection task on the worker it was accepted for, with
// the listener's runtime of the moment.
void serve(Listener& l, tcp::socket client, std::size_t chosen) {
  l.next = chosen + 1 == executors.size() ? 0 : chosen + 1;
  if (l.runtime->metrics) l.runtime->metrics->Accepted();
  auto counted = std::make_shared<const CountedConnection>(l.cap, l.runtime, workers[chosen]->open);
  asio::co_spawn(executors[chosen], handleConn(std::move(client), l.runtime, std::move(counted)), kRethrow);
}

// The worker with the fewest open connections (equal ones take turns from the listener's next).
std::size_t leastBusyWorker(const Listener& l) {
  return LeastBusy(workers.size(), l.next, [](std::size_t w) { return workers[w]->open.load(std::memory_order_relaxed); });
}

// Takes every client that the kernel has already completed a handshake with. Closing a
// listener resets them, and whoever sent them (a balancer, say) counts the connection as
// made, so it would be lost rather than tried elsewhere; served, they end as any other
// connection does. Above the cap too: they are in the kernel's queue already.
void acceptQueued(Listener& l) {
  std::error_code ec;
  l.acceptor.non_blocking(true, ec);
  if (ec) return;
  for (;;) {
    const std::size_t chosen = leastBusyWorker(l);
    tcp::socket client(executors[chosen]);
    l.acceptor.accept(client, ec);
    if (ec) return;  // nothing more queued (or a failure that the close ends anyway)
    serve(l, std::move(client), chosen);
  }
}

// Closes the listener on its worker: its accept loop ends, and its connections go on. What
// the kernel had queued for it is served first, once serving has begun.
void closeOnWorker(const std::shared_ptr<Listener>& l, std::latch* done) {
  asio::post(l->acceptor.get_executor(), [l, done] {
    bool serving;
    {
      std::lock_guard<std::mutex> lock(gate.mutex);
      serving = gate.serving;
    }
    if (serving && l->acceptor.is_open() && l->runtime) acceptQueued(*l);
    std::error_code ignored;
    l->acceptor.close(ignored);
    if (l->cap) l->cap->wake.cancel();
    if (done != nullptr) done->count_down();
  });
}

// Once the drain time has passed, ends what the connections of a listener that a reload
// removed still relay. The runtimes are held while the ends are posted, so no other relay can
// carry their address; connections still in their handshake or dial then go on as usual.
void endRemovedAfter(const std::shared_ptr<Listener>& l, std::int32_t seconds) {
  auto timer = std::make_shared<asio::steady_timer>(l->acceptor.get_executor(), std::chrono::seconds(seconds));
  timer->async_wait([timer, l](const std::error_code&) {
    std::vector<std::shared_ptr<const TunnelRuntime>> live;
    for (const auto& given : l->given) {
      if (auto r = given.lock()) live.push_back(std::move(r));
    }
    if (live.empty()) return;
    for (const asio::any_io_executor& e : executors) {
      asio::post(e, [live] {
        for (const auto& r : live) EndRelaysOf(r.get());
      });
    }
  });
}

// Registers an open listener to be closed by CloseListeners or replaced by a reload; false
// when the listeners are being closed already, and this one must close too.
bool registerListener(const std::shared_ptr<Listener>& listener) {
  std::lock_guard<std::mutex> lock(gate.mutex);
  if (gate.closing) return false;
  gate.listening.push_back(listener);
  return true;
}

// Returns once the listener is below its cap (or has none). Waiting accepts nothing: new
// clients stay in the kernel's backlog, and the loop costs nothing until a connection ends.
asio::awaitable<void> waitBelowCap(Listener& l) {
  // The count is tested and the wait begun on this worker without a handler running in
  // between, so a wake-up posted by an ending connection always finds the wait or the lower
  // count. The cap is looked up anew each time round: a reload may have changed it.
  while (l.cap && l.acceptor.is_open() && l.cap->open.load() >= l.cap->limit.load()) {
    std::shared_ptr<ConnectionCap> cap = l.cap;
    cap->wake.expires_at(asio::steady_timer::time_point::max());
    co_await cap->wake.async_wait(kNoThrow);
  }
}

constexpr std::chrono::milliseconds kFirstPause{5};
constexpr std::chrono::milliseconds kLongestPause{1000};

// Accepts until the listener is closed, handing each connection to the least busy worker
// with the listener's runtime of the moment.
asio::awaitable<void> acceptLoop(std::shared_ptr<Listener> listener) {
  Listener& l = *listener;
  asio::steady_timer pause(l.acceptor.get_executor());
  std::chrono::milliseconds backoff{0};
  for (;;) {
    co_await waitBelowCap(l);
    const std::size_t chosen = leastBusyWorker(l);
    const asio::any_io_executor& target = executors[chosen];
    auto [ec, client] = co_await l.acceptor.async_accept(target, kNoThrow);
    // Closed by CloseListeners or a reload, on this worker: the tunnel ends here, without a
    // word. Only a closed acceptor ends the loop, so the acceptor outlives the close posted for it.
    if (!l.acceptor.is_open()) co_return;
    if (ec) {
      Error err = CodeError(ec, "accept", {});
      CheckError(err, false, -1, options.mono, "Failed to build connect from client: %s.", {Name(*l.runtime->record)});
      if (isResourceError(ec)) {
        backoff = backoff.count() == 0 ? kFirstPause : std::min(backoff * 2, kLongestPause);
        pause.expires_after(backoff);
        co_await pause.async_wait(kNoThrow);
      }
      continue;
    }
    backoff = std::chrono::milliseconds{0};
    serve(l, std::move(client), chosen);
  }
}

// Runs one tunnel until its listener is closed. Returns at once when the listener could not
// be opened; accept errors never end it.
asio::awaitable<void> initTunnel(Tunnel record, std::size_t worker, std::shared_ptr<const TicketKeys> ticketKeys) {
  const std::string address = JoinHostPort(record.Listen.Addr, record.Listen.Port);
  const std::string name = Name(record);
  auto [runtime, err] = BuildRuntime(std::move(record), std::move(ticketKeys), BuildFor::Start);
  auto listener = std::make_shared<Listener>(co_await asio::this_coro::executor, address, worker);
  if (!err) err = openListener(listener->acceptor, address);
  if (err) {
    CheckError(err, false, -1, options.mono, "Failed to start tunnel: %s.", {name});
    // One atomic step: exactly one failing tunnel sees the count reach zero.
    if (activeTunnels.fetch_sub(1) - 1 == 0) OutputError(true, 4, options.mono, "No tunnels were activated.");
    listenerTried();
    co_return;
  }
  takeRuntime(*listener, std::move(runtime));
  const bool registered = registerListener(listener);
  listenerTried();
  if (!registered) co_return;
  co_await untilServing();
  co_await acceptLoop(std::move(listener));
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

// Reloads run one at a time, whoever calls them.
std::mutex reloadMutex;
// The worker of the next listener a reload opens (under reloadMutex).
std::size_t reloadWorker = 0;

// Opens the listener of a new address: the descriptor passed for it when there is one (it is
// the listener's from then on), else a socket of its own.
Error openNewListener(Listener& l, std::vector<PassedListener>& passed) {
  for (PassedListener& p : passed) {
    if (p.fd < 0 || p.address != l.address) continue;
    sockaddr_storage local{};
    socklen_t size = sizeof local;
    if (::getsockname(p.fd, reinterpret_cast<sockaddr*>(&local), &size) == -1)
      return ErrnoError(errno, "listen " + l.address);
    std::error_code ec;
    l.acceptor.assign(local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), p.fd, ec);
    if (ec) return CodeError(ec, "listen", l.address);
    p.fd = -1;
    // Connections no longer set no-delay and keep-alive themselves: a listener opened by
    // another process carries them as one of ours does.
    if (kAcceptedInherit) return SetConnectionOptions(l.acceptor.native_handle());
    return {};
  }
  return openListener(l.acceptor, l.address);
}

// A message of ours as an error line's text, which brings its own full stop.
std::string withoutStop(std::string text) {
  if (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

// A tunnel of the new configuration: its address, its runtime, and its listener once found
// among the open ones or opened.
struct Incoming {
  std::string address;
  std::shared_ptr<const TunnelRuntime> runtime;
  std::shared_ptr<Listener> listener;
  bool opened = false;  // a new listener, not yet serving
};

Error reloadTunnels(Config& cfg, std::vector<PassedListener>& passed) {
  if (std::optional<ValueFault> fault = FindValueFault(cfg)) return MakeError(withoutStop(ValueFaultText(*fault)));
  std::shared_ptr<const TicketKeys> ticketKeys;
  if (!cfg.TicketKeysData.empty()) {
    auto [keys, err] = ParseTicketKeys(cfg.TicketKeysData);
    WipeSecret(cfg.TicketKeysData);
    if (err) return MakeError("ticket keys file " + cfg.TicketKeys + ": " + err.text);
    ticketKeys = std::make_shared<const TicketKeys>(std::move(keys));
  }

  // Everything is built before anything changes.
  std::vector<Incoming> incoming;
  if (cfg.Tunnels) {
    for (Tunnel& t : *cfg.Tunnels) {
      std::string address = JoinHostPort(t.Listen.Addr, t.Listen.Port);
      for (const Incoming& other : incoming) {
        if (other.address == address) return MakeError("two tunnels listen on " + address);
      }
      std::string name = Name(t);
      auto [runtime, err] = BuildRuntime(std::move(t), ticketKeys, BuildFor::Reload);
      if (err) return MakeError("tunnel " + name + ": " + withoutStop(err.text));
      incoming.push_back(Incoming{std::move(address), std::move(runtime), nullptr});
    }
  }

  std::vector<std::shared_ptr<Listener>> current;
  {
    std::lock_guard<std::mutex> lock(gate.mutex);
    if (gate.closing || !gate.serving) return MakeError("the process is not serving");
    current = gate.listening;
  }
  for (Incoming& in : incoming) {
    for (const auto& l : current) {
      if (l->address == in.address) in.listener = l;
    }
    if (in.listener) continue;
    std::size_t worker = reloadWorker++ % executors.size();
    in.listener = std::make_shared<Listener>(executors[worker], in.address, worker);
    in.opened = true;
    if (Error err = openNewListener(*in.listener, passed)) {
      // Dropping the listeners opened so far closes them: nothing has changed.
      return MakeError("tunnel " + Name(*in.runtime->record) + ": " + withoutStop(err.text));
    }
  }

  // The swap. A listener changes only on its own worker, between two of its handlers. The
  // reload returns once every kept listener has its new runtime: a client that connects after
  // it is told of success is served by the new configuration.
  std::vector<std::shared_ptr<Listener>> keep;
  std::ptrdiff_t kept = 0;
  for (const Incoming& in : incoming) kept += in.opened ? 0 : 1;
  std::latch swapped(kept);
  for (Incoming& in : incoming) {
    keep.push_back(in.listener);
    if (in.opened) {
      takeRuntime(*in.listener, std::move(in.runtime));  // not serving yet: no other thread sees it
      continue;
    }
    asio::post(in.listener->acceptor.get_executor(),
               [l = in.listener, r = std::move(in.runtime), &swapped]() mutable {
                 takeRuntime(*l, std::move(r));
                 swapped.count_down();
               });
  }
  swapped.wait();
  std::vector<std::shared_ptr<Listener>> gone;
  {
    std::lock_guard<std::mutex> lock(gate.mutex);
    if (gate.closing) return MakeError("the process is stopping");
    for (const auto& l : gate.listening) {
      if (std::find(keep.begin(), keep.end(), l) == keep.end()) gone.push_back(l);
    }
    gate.listening = keep;
  }
  for (const auto& l : gone) {
    closeOnWorker(l, nullptr);
    if (cfg.DrainTimeout > 0) {
      asio::post(l->acceptor.get_executor(), [l, seconds = cfg.DrainTimeout] { endRemovedAfter(l, seconds); });
    }
  }
  for (Incoming& in : incoming) {
    if (in.opened) asio::co_spawn(in.listener->acceptor.get_executor(), acceptLoop(in.listener), kRethrow);
  }
  activeTunnels.store(static_cast<std::int32_t>(keep.size()));
  drainSeconds.store(cfg.DrainTimeout);
  // Whether connections are logged, and how, follows the new configuration from the next
  // connection on; the log's target stays the one opened at the start.
  SetConnectionLog(cfg.Log.Connections, cfg.Log.Format == "json");
  return {};
}

// Serves the counters' endpoint once serving has started.
asio::awaitable<void> serveMetricsWhenServing(tcp::acceptor acceptor) {
  co_await untilServing();
  co_await ServeMetrics(std::move(acceptor));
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
    SetMetricsWorkers(workers.size());
    for (std::size_t i = 0; i < workers.size(); ++i) std::thread(runWorker, workers[i].get(), i).detach();
#if defined(__GLIBC__)
    std::thread(trimFreedMemory).detach();
#endif
  }
  drainSeconds.store(cfg.DrainTimeout);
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
    CheckError(err, true, 2, options.mono, Text(Message::ReadTicketKeysFile), {cfg.TicketKeys});
    ticketKeys = std::make_shared<const TicketKeys>(std::move(keys));
  }
  std::size_t i = 0;
  for (const Tunnel& t : *cfg.Tunnels) {
    std::size_t worker = i++ % executors.size();
    asio::co_spawn(executors[worker], initTunnel(t, worker, ticketKeys), kRethrow);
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
  std::vector<std::shared_ptr<Listener>> listeners;
  {
    std::lock_guard<std::mutex> lock(gate.mutex);
    gate.closing = true;
    listeners.swap(gate.listening);
  }
  std::latch done(static_cast<std::ptrdiff_t>(listeners.size()));
  for (const auto& l : listeners) closeOnWorker(l, &done);
  done.wait();
}

Error StartMetricsEndpoint(const MetricsSettings& settings) {
  if (settings == MetricsSettings{} || executors.empty()) return {};
  // Opened here, on the main thread, before the worker that serves it touches it.
  tcp::acceptor acceptor(executors.front());
  std::string address = JoinHostPort(settings.Addr.empty() ? "127.0.0.1" : settings.Addr, settings.Port);
  if (Error err = openListener(acceptor, address)) return err;
  asio::co_spawn(executors.front(), serveMetricsWhenServing(std::move(acceptor)), kRethrow);
  return {};
}

Error ReloadTunnels(Config cfg, std::vector<PassedListener> passed) {
  Error err;
  {
    std::lock_guard<std::mutex> serial(reloadMutex);
    err = reloadTunnels(cfg, passed);
  }
  // The records that were not built (a reload that failed part-way) still hold their keys.
  WipeSecret(cfg.TicketKeysData);
  if (cfg.Tunnels) {
    for (Tunnel& t : *cfg.Tunnels) {
      ForgetKeyTexts(t.Listen.Certs);
      ForgetKeyTexts(t.Connect.Certs);
    }
  }
  for (PassedListener& p : passed) {
    if (p.fd >= 0) ::close(p.fd);  // not taken by a tunnel
  }
  return err;
}

std::int32_t DrainTimeout() { return drainSeconds.load(); }

std::int64_t OpenConnections() { return openConnections.load(std::memory_order_acquire); }

bool WaitConnectionsEnded(std::chrono::steady_clock::time_point until) {
  std::unique_lock<std::mutex> lock(allEndedMutex);
  allEnded.wait_until(lock, until, [] { return stopWaiting || OpenConnections() == 0; });
  return OpenConnections() == 0;
}

void StopWaitingForConnections() {
  std::lock_guard<std::mutex> lock(allEndedMutex);
  stopWaiting = true;
  allEnded.notify_all();
}

}  // namespace veltrane
