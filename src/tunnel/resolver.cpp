// Host name lookups through c-ares on the worker's own reactor, and the shared table of answers.
#include "tunnel/resolver.h"

#include <ares.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <utility>

#include "base/fileio.h"
#include "base/text.h"
#include "tunnel/deadline.h"

namespace veltrane {
namespace {

using std::chrono::steady_clock;

// c-ares asks for this once per process before any channel; it is idempotent and cheap on
// the platforms we build for.
int libraryReady() {
  static const int status = ares_library_init(ARES_LIB_INIT_ALL);
  return status;
}

// The error the system's getaddrinfo gives for the same outcome, in asio's words, so that a
// failed lookup reads as it did before: "Host not found (authoritative)" and the like.
std::error_code lookupError(int status) {
  switch (status) {
    case ARES_ENOTFOUND:
    case ARES_ENODATA:
    case ARES_ENONAME:
    case ARES_EBADNAME:
      return asio::error::host_not_found;
    case ARES_ETIMEOUT:
    case ARES_ESERVFAIL:
    case ARES_ECONNREFUSED:
    case ARES_EREFUSED:
      return asio::error::host_not_found_try_again;
    case ARES_ENOMEM:
      return asio::error::no_memory;
    case ARES_EDESTRUCTION:
    case ARES_ECANCELLED:
      return asio::error::operation_aborted;
    default:
      return asio::error::no_recovery;
  }
}

// Answers that say the name has no address; they are kept briefly, other failures not at all.
bool isMissing(int status) {
  return status == ARES_ENOTFOUND || status == ARES_ENODATA || status == ARES_ENONAME || status == ARES_EBADNAME;
}

// Turns c-ares' answer into addresses and a time to keep them, and hands it to the cache.
void onAnswer(HostCache* cache, const std::string& host, int status, int /*timeouts*/, ares_addrinfo* res) {
  HostAnswer answer;
  std::chrono::seconds keep{0};
  if (status == ARES_SUCCESS && res != nullptr) {
    int least = INT_MAX;
    for (const ares_addrinfo_node* node = res->nodes; node != nullptr; node = node->ai_next) {
      if (node->ai_family == AF_INET && node->ai_addr != nullptr) {
        const auto* sin = reinterpret_cast<const sockaddr_in*>(node->ai_addr);
        answer.addresses.emplace_back(asio::ip::address_v4(ntohl(sin->sin_addr.s_addr)));
      } else if (node->ai_family == AF_INET6 && node->ai_addr != nullptr) {
        const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(node->ai_addr);
        asio::ip::address_v6::bytes_type bytes;
        std::memcpy(bytes.data(), sin6->sin6_addr.s6_addr, bytes.size());
        answer.addresses.emplace_back(asio::ip::address_v6(bytes, sin6->sin6_scope_id));
      } else {
        continue;
      }
      least = std::min(least, node->ai_ttl);
    }
    // Entries of the hosts file carry no time to live: one second still spares a burst of
    // connections a read of the file each.
    if (answer.addresses.empty()) {
      keep = HostCache::kMissingKeep;
    } else {
      keep = std::chrono::seconds(std::clamp<long long>(least, 1, HostCache::kLongestKeep.count()));
    }
  } else {
    answer.error = lookupError(status);
    if (isMissing(status)) keep = HostCache::kMissingKeep;
  }
  if (res != nullptr) ares_freeaddrinfo(res);
  cache->Complete(host, answer, keep);
}

}  // namespace

ResolverTimes ParseResolverTimes(std::string_view text) {
  ResolverTimes times;
  // A number after the option's name, cut to the C library's limits; other text leaves it.
  auto number = [](std::string_view word, std::string_view name, int most, int& into) {
    if (!word.starts_with(name)) return;
    word.remove_prefix(name.size());
    if (word.size() > 6) return;
    Decimal d = ParseDecimal(word, 999'999);
    if (!d) return;
    into = std::min(static_cast<int>(d.value), most);
  };
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    auto next = [&line, &blank]() {
      while (!line.empty() && blank(line.front())) line.remove_prefix(1);
      std::size_t n = 0;
      while (n < line.size() && !blank(line[n])) ++n;
      std::string_view word = line.substr(0, n);
      line.remove_prefix(n);
      return word;
    };
    if (next() != "options") continue;
    for (std::string_view word = next(); !word.empty(); word = next()) {
      int seconds = -1;
      number(word, "timeout:", 30, seconds);
      if (seconds >= 0) times.timeoutMs = std::max(seconds, 1) * 1000;
      number(word, "attempts:", 5, times.tries);
    }
  }
  times.tries = std::max(times.tries, 1);
  return times;
}

// ---- The shared table ------------------------------------------------------------------

HostCache::HostCache(std::size_t capacity, Clock clock) : capacity_(capacity), clock_(std::move(clock)) {}

HostCache& HostCache::Process() {
  // Never destroyed: workers may still finish lookups while the process ends.
  static HostCache* cache = new HostCache();
  return *cache;
}

steady_clock::time_point HostCache::now() const { return clock_ ? clock_() : steady_clock::now(); }

HostCache::Join HostCache::Begin(const std::string& host, const std::shared_ptr<Waiter>& waiter, HostAnswer& out) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto at = now();
  auto it = entries_.find(host);
  if (it != entries_.end() && !it->second.inflight && at < it->second.expires) {
    out = it->second.answer;
    return Join::answered;
  }
  if (!waiter) return Join::query;  // only asked whether the answer is there
  if (it == entries_.end()) {
    makeRoom(at);
    it = entries_.emplace(host, Entry{}).first;
  }
  it->second.waiters.push_back(waiter);
  if (it->second.inflight) return Join::waiting;
  it->second.inflight = true;
  return Join::query;
}

void HostCache::Complete(const std::string& host, const HostAnswer& answer, std::chrono::seconds ttl) {
  std::vector<std::weak_ptr<Waiter>> waiters;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(host);
    if (it == entries_.end()) {
      if (ttl.count() <= 0) return;
      makeRoom(now());
      it = entries_.emplace(host, Entry{}).first;
    }
    waiters.swap(it->second.waiters);
    if (ttl.count() <= 0) {
      entries_.erase(it);
    } else {
      it->second.answer = answer;
      it->second.expires = now() + ttl;
      it->second.inflight = false;
    }
  }
  if (waiters.empty()) return;
  auto shared = std::make_shared<const HostAnswer>(answer);
  for (auto& weak : waiters) {
    std::shared_ptr<Waiter> w = weak.lock();
    if (!w) continue;  // gave up and went away
    // The waiter's timer belongs to its own event loop: it is touched only there.
    asio::any_io_executor ex = w->wake.get_executor();
    asio::post(ex, [w = std::move(w), shared] {
      if (!w->done) {
        w->done = true;
        w->answer = *shared;
      }
      w->wake.cancel();
    });
  }
}

std::size_t HostCache::Size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

// Called with the lock held: expired answers go first, then the one that expires soonest.
// Lookups in flight are never dropped, since others wait on them.
void HostCache::makeRoom(steady_clock::time_point at) {
  if (entries_.size() < capacity_) return;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (!it->second.inflight && it->second.expires <= at) {
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  while (entries_.size() >= capacity_) {
    auto oldest = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (!it->second.inflight && (oldest == entries_.end() || it->second.expires < oldest->second.expires)) oldest = it;
    }
    if (oldest == entries_.end()) return;  // every entry is a lookup in flight
    entries_.erase(oldest);
  }
}

// ---- The channel of one event loop --------------------------------------------------------

// One c-ares channel with its retry timer. A resolver has one current channel; after a change
// of the system's configuration a new one takes the new queries and the old one ends when its
// last query has.
struct Resolver::Channel {
  Channel(Resolver* owner, const asio::any_io_executor& ex) : owner(owner), timer(ex) {}
  Resolver* owner;
  ares_channel handle = nullptr;
  asio::steady_timer timer;
  std::size_t pending = 0;  // queries started and not yet answered
  bool retired = false;
  bool destroying = false;
};

// One socket of a channel as the reactor sees it. The descriptor belongs to c-ares, which
// closes it itself: it is released, never closed, here.
struct Resolver::Watch {
  Watch(const asio::any_io_executor& ex, Channel* channel, int fd) : descriptor(ex), channel(channel), fd(fd) {}
  asio::posix::stream_descriptor descriptor;
  Channel* channel;  // valid until closed: c-ares closes every socket before its channel goes
  int fd;
  bool wantRead = false;
  bool wantWrite = false;
  bool reading = false;
  bool writing = false;
  bool closed = false;
};

namespace {

struct QueryArg {
  HostCache* cache;
  std::string host;
  std::weak_ptr<Resolver> resolver;
  Resolver::Channel* channel;
};

// What identifies one version of the system's configuration file: a file replaced or edited
// has another inode, size or time of change.
std::string fileStamp(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "missing";
  return std::to_string(st.st_dev) + ':' + std::to_string(st.st_ino) + ':' + std::to_string(st.st_size) + ':' +
         std::to_string(st.st_mtim.tv_sec) + '.' + std::to_string(st.st_mtim.tv_nsec) + ':' +
         std::to_string(st.st_ctim.tv_sec) + '.' + std::to_string(st.st_ctim.tv_nsec);
}

}  // namespace

// Hands the answer to the cache and lets the channel go when it is retired and this was its
// last query; c-ares forbids destroying a channel inside its own callback, so that is posted.
void Resolver::answered(void* arg, int status, int timeouts, ares_addrinfo* res) {
  std::unique_ptr<QueryArg> query(static_cast<QueryArg*>(arg));
  onAnswer(query->cache, query->host, status, timeouts, res);
  Channel* channel = query->channel;
  if (channel->pending > 0) --channel->pending;
  if (channel->retired && channel->pending == 0 && !channel->destroying) {
    channel->destroying = true;
    asio::post(channel->timer.get_executor(), [weak = query->resolver, channel] {
      if (auto r = weak.lock()) r->dropRetired(channel);
    });
  }
}

Resolver::Resolver(const asio::any_io_executor& ex, HostCache& cache, Settings settings)
    : executor_(ex), cache_(cache), settings_(std::move(settings)) {}

Resolver::~Resolver() {
  // Ends the queries in flight (their waiters get an error) and gives every socket back while
  // the watches still exist.
  for (auto& channel : retired_) destroyChannel(*channel);
  if (current_) destroyChannel(*current_);
  for (auto& [fd, watch] : watches_) {
    watch->closed = true;
    (void)watch->descriptor.release();
  }
}

void Resolver::destroyChannel(Channel& channel) {
  channel.destroying = true;
  if (channel.handle != nullptr) ares_destroy(channel.handle);
  channel.handle = nullptr;
  channel.timer.cancel();
}

void Resolver::dropRetired(Channel* channel) {
  auto it = std::find_if(retired_.begin(), retired_.end(), [channel](const auto& c) { return c.get() == channel; });
  if (it == retired_.end()) return;
  destroyChannel(**it);
  retired_.erase(it);
}

Result<std::shared_ptr<Resolver::Channel>> Resolver::makeChannel() {
  auto channel = std::make_shared<Channel>(this, executor_);
  ares_options options{};
  options.sock_state_cb = [](void* data, ares_socket_t fd, int readable, int writable) {
    auto* c = static_cast<Channel*>(data);
    c->owner->onSocketState(c, fd, readable != 0, writable != 0);
  };
  options.sock_state_cb_data = channel.get();
  int mask = ARES_OPT_SOCK_STATE_CB;
  std::string path = settings_.resolvConf;
  ResolverTimes times;
  if (settings_.servers.empty()) {
    options.resolvconf_path = path.data();
    mask |= ARES_OPT_RESOLVCONF;
    stamp_ = fileStamp(path);
    // A file that cannot be read leaves the defaults, as c-ares does with the rest of it.
    if (auto text = ReadRegularFile(path, 1 << 20); !text.err) times = ParseResolverTimes(text.value);
  }
  options.timeout = times.timeoutMs;
  options.tries = times.tries;
  mask |= ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES;
  int status = ares_init_options(&channel->handle, &options, mask);
  if (status != ARES_SUCCESS) {
    channel->handle = nullptr;
    return {{}, MakeError(std::string("resolver: ") + ares_strerror(status))};
  }
  if (!settings_.servers.empty()) {
    status = ares_set_servers_ports_csv(channel->handle, settings_.servers.c_str());
    if (status != ARES_SUCCESS) {
      destroyChannel(*channel);
      return {{}, MakeError(std::string("resolver: ") + ares_strerror(status))};
    }
  }
  lastCheck_ = steady_clock::now();
  return {std::move(channel), {}};
}

Result<std::shared_ptr<Resolver>> Resolver::Make(const asio::any_io_executor& ex, HostCache& cache,
                                                 const Settings& settings) {
  if (int status = libraryReady(); status != ARES_SUCCESS)
    return {{}, MakeError(std::string("resolver: ") + ares_strerror(status))};
  std::shared_ptr<Resolver> r(new Resolver(ex, cache, settings));
  auto channel = r->makeChannel();
  if (channel.err) return {{}, channel.err};
  r->current_ = std::move(channel.value);
  return {std::move(r), {}};
}

asio::awaitable<HostAnswer> Resolver::Resolve(std::string host, Deadline deadline) {
  HostAnswer answer;
  // The common case, a name answered a moment ago, costs one lock and no timer.
  if (cache_.Begin(host, nullptr, answer) == HostCache::Join::answered) co_return answer;

  auto waiter = std::make_shared<HostCache::Waiter>(executor_);
  HostCache::Join join = cache_.Begin(host, waiter, answer);
  if (join == HostCache::Join::answered) co_return answer;
  waiter->wake.expires_at(deadline.at ? *deadline.at : steady_clock::time_point::max());
  if (join == HostCache::Join::query) startQuery(host);
  // The answer is handed over on this loop, so it cannot come between the test and the wait.
  if (!waiter->done) co_await waiter->wake.async_wait(kNoThrow);
  if (!waiter->done) {
    // The query goes on for the others who wait on it, and its answer is kept for later.
    answer.timedOut = true;
    co_return answer;
  }
  co_return std::move(waiter->answer);
}

void Resolver::followConfiguration() {
  if (!settings_.servers.empty()) return;
  auto now = steady_clock::now();
  if (now - lastCheck_ < settings_.configCheck) return;
  lastCheck_ = now;
  if (fileStamp(settings_.resolvConf) == stamp_) return;
  auto fresh = makeChannel();
  if (fresh.err) return;  // the channel there is stays in use
  std::shared_ptr<Channel> old = std::move(current_);
  current_ = std::move(fresh.value);
  old->retired = true;
  if (old->pending == 0) {
    destroyChannel(*old);
  } else {
    retired_.push_back(std::move(old));
  }
}

void Resolver::startQuery(const std::string& host) {
  followConfiguration();
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  Channel& channel = *current_;
  ++channel.pending;
  auto* arg = new QueryArg{&cache_, host, weak_from_this(), &channel};
  // May answer at once (hosts file, bad name); the callback then completes the cache entry.
  ares_getaddrinfo(channel.handle, host.c_str(), nullptr, &hints, &Resolver::answered, arg);
  updateTimer(channel);
}

void Resolver::onSocketState(Channel* channel, int fd, bool readable, bool writable) {
  auto it = watches_.find(fd);
  if (!readable && !writable) {
    // c-ares closes the socket right after this: the reactor lets go of it first.
    if (it == watches_.end()) return;
    it->second->closed = true;
    (void)it->second->descriptor.release();
    watches_.erase(it);
    return;
  }
  if (it == watches_.end()) {
    auto watch = std::make_shared<Watch>(executor_, channel, fd);
    std::error_code ec;
    watch->descriptor.assign(fd, ec);
    // Not watched, the socket's answers are still read on the next retry's timer.
    if (ec) return;
    it = watches_.emplace(fd, std::move(watch)).first;
  }
  it->second->wantRead = readable;
  it->second->wantWrite = writable;
  arm(it->second);
}

void Resolver::arm(const std::shared_ptr<Watch>& watch) {
  std::weak_ptr<Resolver> self = weak_from_this();
  if (watch->wantRead && !watch->reading) {
    watch->reading = true;
    watch->descriptor.async_wait(asio::posix::descriptor_base::wait_read, [self, watch](std::error_code ec) {
      watch->reading = false;
      auto r = self.lock();
      if (!r || watch->closed || ec) return;
      r->process(*watch->channel, watch->fd, ARES_SOCKET_BAD);
      if (!watch->closed) r->arm(watch);
    });
  }
  if (watch->wantWrite && !watch->writing) {
    watch->writing = true;
    watch->descriptor.async_wait(asio::posix::descriptor_base::wait_write, [self, watch](std::error_code ec) {
      watch->writing = false;
      auto r = self.lock();
      if (!r || watch->closed || ec) return;
      r->process(*watch->channel, ARES_SOCKET_BAD, watch->fd);
      if (!watch->closed) r->arm(watch);
    });
  }
}

void Resolver::process(Channel& channel, int readFd, int writeFd) {
  if (channel.handle == nullptr) return;
  ares_process_fd(channel.handle, readFd, writeFd);
  updateTimer(channel);
}

// The channel's next retry or time-out, on its timer.
void Resolver::updateTimer(Channel& channel) {
  if (channel.handle == nullptr) return;
  timeval tv{};
  timeval* next = ares_timeout(channel.handle, nullptr, &tv);
  if (next == nullptr) {
    channel.timer.cancel();
    return;
  }
  channel.timer.expires_after(std::chrono::seconds(next->tv_sec) + std::chrono::microseconds(next->tv_usec));
  std::weak_ptr<Resolver> self = weak_from_this();
  Channel* target = &channel;
  channel.timer.async_wait([self, target](std::error_code ec) {
    if (ec) return;
    // A channel that went away took its timer with it, so a wait that ended without error
    // belongs to a channel the resolver still holds; the check costs little and keeps it so.
    auto r = self.lock();
    if (!r || !r->holds(target)) return;
    r->process(*target, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
  });
}

bool Resolver::holds(const Channel* channel) const {
  if (current_.get() == channel) return true;
  return std::any_of(retired_.begin(), retired_.end(), [channel](const auto& c) { return c.get() == channel; });
}

// ---- One resolver per event loop ------------------------------------------------------

namespace {

// Keeps the resolver of one execution context, made on first use, destroyed with the context.
class ResolverService : public asio::execution_context::service {
 public:
  using key_type = ResolverService;
  inline static asio::execution_context::id id;

  explicit ResolverService(asio::execution_context& context) : asio::execution_context::service(context) {}

  Result<std::shared_ptr<Resolver>> get(const asio::any_io_executor& ex) {
    if (!resolver_) {
      auto made = Resolver::Make(ex, HostCache::Process(), {});
      if (made.err) return made;
      resolver_ = std::move(made.value);
    }
    return {resolver_, {}};
  }

 private:
  void shutdown() override { resolver_.reset(); }
  std::shared_ptr<Resolver> resolver_;
};

}  // namespace

Result<std::shared_ptr<Resolver>> Resolver::Of(const asio::any_io_executor& ex) {
  asio::execution_context& context = asio::query(ex, asio::execution::context);
  return asio::use_service<ResolverService>(context).get(ex);
}

void Resolver::Prepare(asio::io_context& context) {
  // A failure here is reported by the first lookup, which tries again.
  (void)asio::use_service<ResolverService>(context).get(context.get_executor());
}

}  // namespace veltrane
