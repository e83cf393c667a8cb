// Host name lookups that never block the event loop: c-ares channels watched by the worker's
// reactor, and one table of answers and lookups in flight shared by every worker.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/error.h"
#include "tunnel/asio_common.h"
#include "tunnel/deadline.h"

struct ares_addrinfo;  // c-ares' answer, kept out of this header

namespace veltrane {

// The outcome of one lookup: the addresses in the order to try them, or the error as the
// system's resolver would have given it (asio's netdb codes), so messages read the same.
struct HostAnswer {
  std::vector<asio::ip::address> addresses;
  std::error_code error;
  bool timedOut = false;  // the lookup's deadline passed before an answer came
};

// Answers by host name, kept as long as their time to live allows (at least one second, at
// most kLongestKeep), and the lookups in flight with everyone who waits on them, so that
// concurrent lookups of one name share one query whichever worker asked first. Thread-safe.
class HostCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::seconds kLongestKeep{300};
  // How long a name that does not exist is remembered: a burst of connections to it costs one
  // query, and a name that is added shows up a few seconds later.
  static constexpr std::chrono::seconds kMissingKeep{5};

  explicit HostCache(std::size_t capacity = 512, Clock clock = {});

  // The one cache of the process.
  static HostCache& Process();

  struct Waiter;
  enum class Join { answered, waiting, query };
  // Looks the name up. answered: `out` holds a cached answer. waiting: the waiter was added to
  // a query in flight. query: a new query is in flight with the waiter on it, and the caller
  // must start it and call Complete with its answer. Without a waiter it only looks: answered,
  // or query when there is no fresh answer, and nothing changes.
  Join Begin(const std::string& host, const std::shared_ptr<Waiter>& waiter, HostAnswer& out);
  // Stores the answer of a query (kept for ttl, or not at all for a failure that may pass) and
  // hands it to every waiter on the waiter's own event loop.
  void Complete(const std::string& host, const HostAnswer& answer, std::chrono::seconds ttl);

  std::size_t Size() const;

 private:
  struct Entry {
    HostAnswer answer;
    std::chrono::steady_clock::time_point expires{};
    bool inflight = false;
    std::vector<std::weak_ptr<Waiter>> waiters;
  };
  std::chrono::steady_clock::time_point now() const;
  void makeRoom(std::chrono::steady_clock::time_point at);

  const std::size_t capacity_;
  const Clock clock_;
  mutable std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
};

// The retry settings of a resolv.conf as the C library reads them: "options timeout:N" (seconds,
// at most 30) and "attempts:N" (at most 5), the last one given winning, and the C library's
// defaults of 5 s and 2 attempts. c-ares reads only the BSD spellings of these itself.
struct ResolverTimes {
  int timeoutMs = 5000;
  int tries = 2;
};
ResolverTimes ParseResolverTimes(std::string_view text);

// What a waiter on a lookup holds: a timer on its own event loop, woken early by the answer.
struct HostCache::Waiter {
  explicit Waiter(const asio::any_io_executor& ex) : wake(ex) {}
  asio::steady_timer wake;
  bool done = false;
  HostAnswer answer;
};

// The c-ares channel of one event loop. Its sockets are watched by that loop's reactor and its
// retries run on a timer of that loop; nothing blocks and no thread is added. Used only from
// the thread that runs the loop.
class Resolver : public std::enable_shared_from_this<Resolver> {
 public:
  struct Settings {
    // "" takes the name servers of resolvConf (read again when it changes); otherwise the name
    // servers to ask, "host:port,..." as c-ares takes them.
    std::string servers;
    std::string resolvConf = "/etc/resolv.conf";
    // How often resolvConf is looked at for a change, at most: as often as the C library's
    // resolver does, so that new name servers need no restart.
    std::chrono::milliseconds configCheck{5000};
  };

  // Made and shared because the reactor's handlers hold it weakly. The cache must outlive it.
  static Result<std::shared_ptr<Resolver>> Make(const asio::any_io_executor& ex, HostCache& cache,
                                                const Settings& settings);
  ~Resolver();
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // Resolves host into addresses (numeric hosts are the caller's business) under the deadline.
  // One slow name delays only those who wait for it.
  asio::awaitable<HostAnswer> Resolve(std::string host, Deadline deadline);

  // The resolver of the event loop the executor belongs to, made on first use with the system's
  // configuration and the process's cache; an error when c-ares could not start.
  static Result<std::shared_ptr<Resolver>> Of(const asio::any_io_executor& ex);
  // Makes the loop's resolver now, while the configuration files can still be read.
  static void Prepare(asio::io_context& context);

  struct Channel;

 private:
  struct Watch;
  Resolver(const asio::any_io_executor& ex, HostCache& cache, Settings settings);

  Result<std::shared_ptr<Channel>> makeChannel();
  void destroyChannel(Channel& channel);
  void dropRetired(Channel* channel);
  bool holds(const Channel* channel) const;
  void followConfiguration();
  void startQuery(const std::string& host);
  static void answered(void* arg, int status, int timeouts, ::ares_addrinfo* res);
  void onSocketState(Channel* channel, int fd, bool readable, bool writable);
  void arm(const std::shared_ptr<Watch>& watch);
  void process(Channel& channel, int readFd, int writeFd);
  void updateTimer(Channel& channel);

  asio::any_io_executor executor_;
  HostCache& cache_;
  const Settings settings_;
  std::shared_ptr<Channel> current_;
  std::vector<std::shared_ptr<Channel>> retired_;  // still answering queries begun before a change
  std::map<int, std::shared_ptr<Watch>> watches_;
  std::string stamp_;  // the configuration file the current channel was made from
  std::chrono::steady_clock::time_point lastCheck_{};
};

}  // namespace veltrane
