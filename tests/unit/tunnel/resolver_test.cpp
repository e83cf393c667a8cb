// Unit tests of the name resolver and its cache, against a DNS server on loopback that the test controls.
#include "tunnel/resolver.h"
#include "param_names.h"
#include "tunnel/deadline.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace veltrane {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;
constexpr auto kBound = std::chrono::seconds(20);  // bounds every wait of these tests

// A DNS server on 127.0.0.1 over UDP: for each name it knows, its IPv4 addresses, their time to
// live, the answer code and how long it waits before answering (other queries are answered in
// the meantime). Unknown names get NXDOMAIN; AAAA queries for known names an empty answer.
class TestDnsServer {
 public:
  struct Zone {
    std::vector<std::string> v4;
    std::uint32_t ttl = 60;
    std::chrono::milliseconds delay{0};
    int rcode = 0;
  };

  // On a port of 127.0.0.1 the system picks, or on the given address and port.
  explicit TestDnsServer(const char* address = "127.0.0.1", unsigned short port = 0) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &sin.sin_addr);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0;
    socklen_t len = sizeof sin;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sin), &len);
    address_ = address;
    port_ = ntohs(sin.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~TestDnsServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  void set(const std::string& name, Zone zone) {
    std::lock_guard<std::mutex> lock(mutex_);
    zones_[name] = std::move(zone);
  }
  // The A queries seen for the name.
  int queries(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    return counts_[name];
  }
  std::string servers() const { return address_ + ":" + std::to_string(port_); }
  const std::string& address() const { return address_; }
  bool bound() const { return bound_; }

 private:
  struct Reply {
    steady_clock::time_point due;
    std::string bytes;
    sockaddr_in to;
  };

  void run() {
    std::vector<Reply> pending;
    while (!stop_) {
      auto now = steady_clock::now();
      for (auto it = pending.begin(); it != pending.end();) {
        if (it->due <= now) {
          ::sendto(fd_, it->bytes.data(), it->bytes.size(), 0, reinterpret_cast<const sockaddr*>(&it->to), sizeof it->to);
          it = pending.erase(it);
        } else {
          ++it;
        }
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 5) <= 0) continue;
      char buf[1500];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 12) continue;
      std::chrono::milliseconds delay{0};
      std::string reply = answer(std::string(buf, static_cast<std::size_t>(n)), delay);
      if (!reply.empty()) pending.push_back({steady_clock::now() + delay, std::move(reply), from});
    }
  }

  // The reply to one query, or nothing for a query it cannot read.
  std::string answer(const std::string& q, std::chrono::milliseconds& delay) {
    std::size_t at = 12;
    std::string name;
    while (at < q.size() && q[at] != 0) {
      auto label = static_cast<unsigned char>(q[at]);
      if (at + 1 + label > q.size()) return {};
      if (!name.empty()) name += '.';
      name.append(q, at + 1, label);
      at += 1 + label;
    }
    if (at + 5 > q.size()) return {};
    std::size_t questionEnd = at + 5;
    int qtype = (static_cast<unsigned char>(q[at + 1]) << 8) | static_cast<unsigned char>(q[at + 2]);

    std::optional<Zone> zone;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (qtype == 1) ++counts_[name];
      if (auto it = zones_.find(name); it != zones_.end()) zone = it->second;
    }
    int rcode = zone ? zone->rcode : 3;
    std::vector<std::string> v4 = zone && qtype == 1 && rcode == 0 ? zone->v4 : std::vector<std::string>{};
    if (zone) delay = zone->delay;

    std::string r = q.substr(0, 2);
    r += static_cast<char>(0x81);  // a response, recursion desired
    r += static_cast<char>(0x80 | rcode);
    auto put16 = [&r](unsigned v) {
      r += static_cast<char>((v >> 8) & 0xff);
      r += static_cast<char>(v & 0xff);
    };
    put16(1);
    put16(static_cast<unsigned>(v4.size()));
    put16(0);
    put16(0);
    r.append(q, 12, questionEnd - 12);
    for (const std::string& a : v4) {
      put16(0xC00C);  // the name of the question
      put16(1);
      put16(1);
      std::uint32_t ttl = zone->ttl;
      put16(ttl >> 16);
      put16(ttl & 0xffff);
      put16(4);
      in_addr addr{};
      ::inet_pton(AF_INET, a.c_str(), &addr);
      r.append(reinterpret_cast<const char*>(&addr), 4);
    }
    return r;
  }

  int fd_ = -1;
  bool bound_ = false;
  std::string address_;
  unsigned short port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::map<std::string, Zone> zones_;
  std::map<std::string, int> counts_;
  std::thread thread_;
};

// A clock the test moves by hand, for the cache's times to live.
struct ManualClock {
  steady_clock::time_point at = steady_clock::now();
  HostCache::Clock fn() {
    return [this] { return at; };
  }
};

asio::awaitable<void> resolveInto(std::shared_ptr<Resolver> r, std::string host, Deadline deadline,
                                  std::optional<HostAnswer>* out) {
  *out = co_await r->Resolve(std::move(host), deadline);
}

// Runs the loop until the condition holds, at most kBound.
bool runUntil(asio::io_context& ctx, const std::function<bool()>& cond) {
  auto end = steady_clock::now() + kBound;
  while (!cond() && steady_clock::now() < end) {
    ctx.restart();
    ctx.run_one_for(10ms);
  }
  return cond();
}

class ResolverTest : public ::testing::Test {
 protected:
  std::shared_ptr<Resolver> make(HostCache& with) {
    auto made = Resolver::Make(ctx.get_executor(), with, {dns.servers()});
    EXPECT_FALSE(made.err) << made.err.text;
    return made.value;
  }
  // One lookup to its end.
  HostAnswer resolve(const std::shared_ptr<Resolver>& r, const std::string& host, Deadline deadline = {}) {
    std::optional<HostAnswer> out;
    asio::co_spawn(ctx, resolveInto(r, host, deadline, &out), kRethrow);
    EXPECT_TRUE(runUntil(ctx, [&] { return out.has_value(); })) << "the lookup of " << host << " did not end";
    return out.value_or(HostAnswer{});
  }
  static Deadline in(std::chrono::milliseconds d) { return {steady_clock::now() + d}; }

  TestDnsServer dns;
  ManualClock clock;
  HostCache cache{512, clock.fn()};
  asio::io_context ctx;
};

TEST_F(ResolverTest, AnswersFromTheServerAndKeepsThemForTheirTimeToLive) {
  dns.set("a.test", {{"192.0.2.10", "192.0.2.11"}, 30});
  auto r = make(cache);
  HostAnswer first = resolve(r, "a.test");
  ASSERT_FALSE(first.error) << first.error.message();
  std::vector<std::string> got;
  for (const auto& a : first.addresses) got.push_back(a.to_string());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"192.0.2.10", "192.0.2.11"}));
  EXPECT_EQ(dns.queries("a.test"), 1);

  clock.at += 29s;
  EXPECT_EQ(resolve(r, "a.test").addresses.size(), 2u);
  EXPECT_EQ(dns.queries("a.test"), 1) << "asked again within the time to live";
  clock.at += 2s;
  EXPECT_EQ(resolve(r, "a.test").addresses.size(), 2u);
  EXPECT_EQ(dns.queries("a.test"), 2) << "not asked again after the time to live";
}

// A name that does not exist reads as the system's resolver says it and is remembered
// briefly; a server failure may pass and is asked again at once.
TEST_F(ResolverTest, MissingNamesAreKeptBrieflyAndServerFailuresNot) {
  auto r = make(cache);
  HostAnswer missing = resolve(r, "missing.test");
  EXPECT_EQ(missing.error, asio::error::host_not_found);
  EXPECT_EQ(missing.error.message(), "Host not found (authoritative)");
  EXPECT_EQ(resolve(r, "missing.test").error, asio::error::host_not_found);
  EXPECT_EQ(dns.queries("missing.test"), 1);
  clock.at += HostCache::kMissingKeep + 1s;
  resolve(r, "missing.test");
  EXPECT_EQ(dns.queries("missing.test"), 2);

  dns.set("broken.test", {{}, 60, 0ms, 2});  // SERVFAIL
  EXPECT_EQ(resolve(r, "broken.test").error, asio::error::host_not_found_try_again);
  int before = dns.queries("broken.test");
  EXPECT_GE(before, 1);
  resolve(r, "broken.test");
  EXPECT_GT(dns.queries("broken.test"), before);
}

// One name slow to answer: another name is answered meanwhile, and the deadline ends the wait
// for the slow one while its query goes on for later lookups.
TEST_F(ResolverTest, SlowNameDelaysNoOtherAndTheDeadlineBoundsIt) {
  dns.set("slow.test", {{"192.0.2.20"}, 60, 3000ms});
  dns.set("fast.test", {{"192.0.2.21"}, 60});
  auto r = make(cache);

  std::optional<HostAnswer> slow, bounded, fast;
  asio::co_spawn(ctx, resolveInto(r, "slow.test", in(15s), &slow), kRethrow);
  asio::co_spawn(ctx, resolveInto(r, "slow.test", in(200ms), &bounded), kRethrow);
  asio::co_spawn(ctx, resolveInto(r, "fast.test", in(15s), &fast), kRethrow);
  ASSERT_TRUE(runUntil(ctx, [&] { return fast.has_value(); }));
  EXPECT_FALSE(slow.has_value()) << "the fast name waited for the slow one";
  ASSERT_FALSE(fast->error);
  EXPECT_EQ(fast->addresses.at(0).to_string(), "192.0.2.21");

  ASSERT_TRUE(runUntil(ctx, [&] { return bounded.has_value(); }));
  EXPECT_TRUE(bounded->timedOut);
  EXPECT_FALSE(slow.has_value()) << "the deadline did not end the wait before the answer came";

  ASSERT_TRUE(runUntil(ctx, [&] { return slow.has_value(); }));
  ASSERT_FALSE(slow->error);
  EXPECT_FALSE(slow->timedOut);
  EXPECT_EQ(slow->addresses.at(0).to_string(), "192.0.2.20");
  EXPECT_EQ(dns.queries("slow.test"), 1);
}

// Lookups of one name from two event loops on two threads, while its query is in flight, all
// share that one query and get its answer.
TEST_F(ResolverTest, ConcurrentLookupsOfOneNameShareOneQuery) {
  dns.set("shared.test", {{"192.0.2.30"}, 60, 300ms});
  auto here = make(cache);
  asio::io_context other;
  auto made = Resolver::Make(other.get_executor(), cache, {dns.servers()});
  ASSERT_FALSE(made.err);
  auto there = made.value;

  constexpr int kEach = 40;
  std::vector<std::optional<HostAnswer>> mine(kEach), theirs(kEach);
  for (int i = 0; i < kEach; ++i) {
    asio::co_spawn(ctx, resolveInto(here, "shared.test", in(10s), &mine[i]), kRethrow);
    asio::co_spawn(other, resolveInto(there, "shared.test", in(10s), &theirs[i]), kRethrow);
  }
  std::atomic<int> theirsDone{0};
  std::thread runner([&] {
    auto end = steady_clock::now() + kBound;
    while (theirsDone < kEach && steady_clock::now() < end) {
      other.restart();
      other.run_one_for(10ms);
      int n = 0;
      for (auto& t : theirs) n += t.has_value();
      theirsDone = n;
    }
  });
  bool allMine = runUntil(ctx, [&] {
    for (auto& m : mine)
      if (!m) return false;
    return true;
  });
  runner.join();
  ASSERT_TRUE(allMine);
  ASSERT_EQ(theirsDone.load(), kEach);
  for (const auto* side : {&mine, &theirs}) {
    for (const auto& a : *side) {
      ASSERT_FALSE(a->error);
      EXPECT_EQ(a->addresses.at(0).to_string(), "192.0.2.30");
    }
  }
  EXPECT_EQ(dns.queries("shared.test"), 1);
  there.reset();  // before its loop goes
}

// The hosts file answers before any server, with the system's own configuration.
TEST_F(ResolverTest, HostsFileAnswersLocalhost) {
  auto made = Resolver::Make(ctx.get_executor(), cache, {});
  ASSERT_FALSE(made.err) << made.err.text;
  HostAnswer a = resolve(made.value, "localhost", in(10s));
  ASSERT_FALSE(a.error) << a.error.message();
  bool loopback = false;
  for (const auto& addr : a.addresses) loopback = loopback || addr.is_loopback();
  EXPECT_TRUE(loopback);
}

// A changed resolver configuration file is followed without a restart: new queries go to the
// new name server, while a query begun before the change still gets its answer.
TEST_F(ResolverTest, FollowsAChangedConfigurationFile) {
  // A resolv.conf names servers without a port: two servers on port 53 of loopback addresses
  // of their own, which needs the right to bind there.
  std::mt19937 pick(std::random_device{}());
  std::string base = "127.54." + std::to_string(pick() % 250 + 1) + ".";
  TestDnsServer first((base + "1").c_str(), 53), second((base + "2").c_str(), 53);
  if (!first.bound() || !second.bound()) GTEST_SKIP() << "cannot bind port 53 of " << base << "1 and 2";
  first.set("moved.test", {{"192.0.2.40"}, 1});
  first.set("late.test", {{"192.0.2.41"}, 60, 400ms});
  second.set("moved.test", {{"192.0.2.50"}, 1});
  char dir[] = "/tmp/veltrane-resolver-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  std::string conf = std::string(dir) + "/resolv.conf";
  auto write = [&conf](const TestDnsServer& to) {
    FILE* f = std::fopen(conf.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fprintf(f, "nameserver %s\n", to.address().c_str());
    std::fclose(f);
  };
  write(first);
  Resolver::Settings settings;
  settings.resolvConf = conf;
  settings.configCheck = 0ms;
  auto made = Resolver::Make(ctx.get_executor(), cache, settings);
  ASSERT_FALSE(made.err) << made.err.text;
  auto r = made.value;
  HostAnswer before = resolve(r, "moved.test");
  ASSERT_FALSE(before.error) << before.error.message();
  EXPECT_EQ(before.addresses.at(0).to_string(), "192.0.2.40");

  std::optional<HostAnswer> late;
  asio::co_spawn(ctx, resolveInto(r, "late.test", in(10s), &late), kRethrow);
  ASSERT_TRUE(runUntil(ctx, [&] { return first.queries("late.test") == 1; }));
  write(second);
  clock.at += 2s;
  EXPECT_EQ(resolve(r, "moved.test").addresses.at(0).to_string(), "192.0.2.50");
  EXPECT_EQ(second.queries("moved.test"), 1);
  ASSERT_TRUE(runUntil(ctx, [&] { return late.has_value(); }));
  ASSERT_FALSE(late->error) << late->error.message();
  EXPECT_EQ(late->addresses.at(0).to_string(), "192.0.2.41");
  ::unlink(conf.c_str());
  ::rmdir(dir);
}

struct TimesCase {
  std::string_view text;
  int timeoutMs;
  int tries;
};

void PrintTo(const TimesCase& c, std::ostream* os) { *os << c.text; }

class ParseResolverTimesTest : public ::testing::TestWithParam<TimesCase> {};

TEST_P(ParseResolverTimesTest, ReadsTheCLibrarysOptions) {
  ResolverTimes t = ParseResolverTimes(GetParam().text);
  EXPECT_EQ(t.timeoutMs, GetParam().timeoutMs) << GetParam().text;
  EXPECT_EQ(t.tries, GetParam().tries) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Files, ParseResolverTimesTest,
    ::testing::Values(TimesCase{"", 5000, 2}, TimesCase{"nameserver 10.0.0.1\n", 5000, 2},
                      TimesCase{"nameserver 10.0.0.1\noptions timeout:1 attempts:3 rotate\n", 1000, 3},
                      TimesCase{"options\ttimeout:2\r\noptions attempts:4", 2000, 4},
                      // The last one given wins; the C library's limits hold.
                      TimesCase{"options timeout:3\noptions timeout:7", 7000, 2},
                      TimesCase{"options timeout:99 attempts:9", 30000, 5},
                      TimesCase{"options timeout:0 attempts:0", 1000, 1},
                      // Not an option line, or not a number: nothing changes.
                      TimesCase{"#options timeout:1\nsearch options timeout:1\n", 5000, 2},
                      TimesCase{"options timeout: attempts:x timeout:-1 timeouts:3", 5000, 2}), PrintedName{});

// A full cache drops the answer that expires soonest, never a lookup in flight.
TEST(HostCacheTest, MakesRoomByDroppingTheSoonestToExpire) {
  ManualClock clock;
  HostCache cache(2, clock.fn());
  HostAnswer answer;
  answer.addresses.push_back(asio::ip::make_address("192.0.2.1"));
  cache.Complete("short", answer, 10s);
  cache.Complete("long", answer, 30s);
  asio::io_context ctx;
  auto waiter = std::make_shared<HostCache::Waiter>(ctx.get_executor());
  HostAnswer out;
  EXPECT_EQ(cache.Begin("new", waiter, out), HostCache::Join::query);
  EXPECT_EQ(cache.Size(), 2u);
  EXPECT_EQ(cache.Begin("short", nullptr, out), HostCache::Join::query) << "the soonest to expire stayed";
  EXPECT_EQ(cache.Begin("long", nullptr, out), HostCache::Join::answered);
  cache.Complete("other", answer, 20s);
  EXPECT_EQ(cache.Begin("long", nullptr, out), HostCache::Join::query) << "an answer stayed, the lookup in flight went";
  EXPECT_EQ(cache.Begin("other", nullptr, out), HostCache::Join::answered);
  EXPECT_EQ(cache.Size(), 2u);
  // The lookup in flight ends: its waiter has the answer on its own loop.
  cache.Complete("new", answer, 5s);
  ctx.run_for(1s);
  EXPECT_TRUE(waiter->done);
  EXPECT_EQ(waiter->answer.addresses.size(), 1u);
}

}  // namespace
}  // namespace veltrane
