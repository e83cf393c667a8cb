// The counter registry, the per-worker slots, what one connection counts, and the text
// exposition and status document built from them.
#include "tunnel/metrics.h"

#include <poll.h>
#include <sys/resource.h>

#include <openssl/err.h>
#include <openssl/opensslv.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <map>
#include <utility>

#include "base/log.h"
#include "base/openssl_handles.h"
#include "base/text.h"
#include "tunnel/tls_inspect.h"

namespace veltrane {
namespace {

// Bounds the walks over the ended counters, which are indexed by the EndReason value itself.
constexpr std::size_t kEnds = static_cast<std::size_t>(kEndReasons);

// The words of a counted handshake failure: the connection log's, and "timeout".
std::string_view failureName(std::size_t i) {
  // The timeout has an index among the failure counters but takes its words from here, so it is
  // tested before the cast to HandshakeFailure.
  return i == kTimeoutFailure ? std::string_view("timeout") : HandshakeFailureText(static_cast<HandshakeFailure>(i));
}

// The worker of the calling thread, or npos for a thread that is none.
thread_local std::size_t workerIndex = static_cast<std::size_t>(-1);
// Read when a TunnelMetrics is made, to fix its number of slots; a later change does not resize
// those already made.
std::atomic<std::size_t> workerCount{0};

// The mutex guards both members. byLabel owns the objects and ordered points at the same ones;
// nothing is ever erased, so a pointer or reference stays good after the lock is released.
struct Registry {
  std::mutex mutex;
  std::map<std::string, std::unique_ptr<TunnelMetrics>, std::less<>> byLabel;
  std::vector<TunnelMetrics*> ordered;  // in the order they were first made
};
// Never destroyed: workers may count while the process ends.
Registry& registry = *new Registry;

// The program's version for the build information; set once before serving.
std::string& buildVersion = *new std::string;

// Set once before the tunnels start.
std::atomic<bool> metricsEnabled{false};

std::atomic<std::uint64_t> reloadsOk{0};
std::atomic<std::uint64_t> reloadsFailed{0};

// Returns a copy of the pointers, so that summing and formatting run without the registry's lock
// and never hold up MetricsFor.
std::vector<TunnelMetrics*> allTunnels() {
  std::lock_guard<std::mutex> lock(registry.mutex);
  return registry.ordered;
}

// A number of the text format: integers as they are, durations in seconds.
std::string seconds(std::uint64_t nanos) {
  // Nine significant digits: 1500000000 ns gives 1.5 and 250000 ns gives 0.00025. A large sum
  // loses its last nanoseconds.
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.9g", static_cast<double>(nanos) / 1e9);
  return buf;
}

// The shortest form within six significant digits, so 0.5 gives 0.5 and not 0.500000. The text
// becomes a bucket's label or JSON key, so two bounds must differ within those digits.
std::string bound(double b) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", b);
  return buf;
}

// Writes the text exposition: each family once, its HELP and TYPE lines first.
class Exposition {
 public:
  // Call it once per name, before the samples of that name; nothing here checks the order. The
  // help text is written unescaped, so it must hold no line break or backslash.
  void family(std::string_view name, std::string_view type, std::string_view help) {
    out_.append("# HELP ").append(name).append(" ").append(help).append("\n");
    out_.append("# TYPE ").append(name).append(" ").append(type).append("\n");
  }
  // labels: pairs of name and (unescaped) value.
  void sample(std::string_view name, std::initializer_list<std::pair<std::string_view, std::string_view>> labels,
              std::string_view value) {
    out_.append(name);
    // Without labels the braces are left out too: the name, a space and the value.
    if (labels.size() != 0) {
      out_ += '{';
      bool first = true;
      for (const auto& [k, v] : labels) {
        if (!first) out_ += ',';
        first = false;
        out_.append(k).append("=\"").append(EscapeLabelValue(v)).append("\"");
      }
      out_ += '}';
    }
    out_.append(" ").append(value).append("\n");
  }
  // The slots count each duration in one bucket only, while the format wants every bucket to
  // include the smaller ones. With two bounds and counts of 2, 3 and 1, the lines read 2, 5 and,
  // for +Inf, 6.
  void histogram(std::string_view name, std::string_view tunnel, const TunnelMetrics::Histogram& h) {
    std::string bucket = std::string(name) + "_bucket";
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < kDurationBounds.size(); ++i) {
      cumulative += h.buckets[i];
      sample(bucket, {{"tunnel", tunnel}, {"le", bound(kDurationBounds[i])}}, std::to_string(cumulative));
    }
    // The bucket one past the last bound holds the durations longer than all bounds.
    cumulative += h.buckets[kDurationBounds.size()];
    sample(bucket, {{"tunnel", tunnel}, {"le", "+Inf"}}, std::to_string(cumulative));
    sample(std::string(name) + "_sum", {{"tunnel", tunnel}}, seconds(h.sumNanos));
    // The count is the bucket total and not h.count: the two are read at different moments while
    // workers count, and _count must equal the +Inf bucket.
    sample(std::string(name) + "_count", {{"tunnel", tunnel}}, std::to_string(cumulative));
  }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

// A JSON text written in one pass; texts are escaped, and bytes that are not UTF-8 become
// U+FFFD, so that a name from the configuration never breaks the document.
class JsonWriter {
 public:
  // Separates the new object or array from what precedes it, then marks it empty, so that its
  // first element gets no comma.
  JsonWriter& open(char c) {
    comma();
    out_ += c;
    first_ = true;
    return *this;
  }
  // The closed object or array is itself an element of its parent, so whatever follows needs a
  // comma. This is why one flag serves every depth of nesting.
  JsonWriter& close(char c) {
    out_ += c;
    first_ = false;
    return *this;
  }
  // Raising first_ again keeps the value's own comma() from writing one after the colon: members a
  // = 1 and b = 2 give "a":1,"b":2.
  JsonWriter& key(std::string_view k) {
    comma();
    text(k);
    out_ += ':';
    first_ = true;
    return *this;
  }
  JsonWriter& value(std::string_view v) {
    comma();
    text(v);
    return *this;
  }
  // Needed for string literals: without this overload a pointer would convert to bool before
  // string_view, and the text would come out as true.
  JsonWriter& value(const char* v) { return value(std::string_view(v)); }
  JsonWriter& value(const std::string& v) { return value(std::string_view(v)); }
  JsonWriter& value(bool v) { return raw(v ? "true" : "false"); }
  JsonWriter& value(std::int64_t v) { return raw(std::to_string(v)); }
  JsonWriter& value(std::uint64_t v) { return raw(std::to_string(v)); }
  JsonWriter& value(std::int32_t v) { return raw(std::to_string(v)); }
  // Takes finite values only: printf writes infinity and NaN as words, which JSON does not have.
  JsonWriter& value(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.9g", v);
    return raw(buf);
  }
  // Adds the text unescaped and unchecked, so it must be one complete JSON value. Numbers,
  // booleans and the stored configuration go through here.
  JsonWriter& raw(std::string_view json) {
    comma();
    out_.append(json);
    return *this;
  }
  template <class T>
  JsonWriter& member(std::string_view k, const T& v) {
    key(k);
    return value(v);
  }
  std::string take() { return std::move(out_); }

 private:
  void comma() {
    if (!first_) out_ += ',';
    first_ = false;
  }
  void text(std::string_view s) { AppendJsonString(out_, s); }

  std::string out_;
  bool first_ = true;
};

// Cumulative buckets as in the text exposition, and again the count is their total, so it agrees
// with +Inf.
void histogramJson(JsonWriter& j, std::string_view name, const TunnelMetrics::Histogram& h) {
  j.key(name).open('{');
  std::uint64_t cumulative = 0;
  j.key("buckets").open('{');
  for (std::size_t i = 0; i < kDurationBounds.size(); ++i) {
    cumulative += h.buckets[i];
    j.member(bound(kDurationBounds[i]), cumulative);
  }
  cumulative += h.buckets[kDurationBounds.size()];
  j.member("+Inf", cumulative).close('}');
  j.member("count", cumulative).member("sum_seconds", static_cast<double>(h.sumNanos) / 1e9).close('}');
}

// The soft limit. A failed call and an unlimited setting both give -1, which OpenDescriptors
// replaces with its own cap.
std::int64_t descriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return -1;
  if (lim.rlim_cur == RLIM_INFINITY) return -1;
  return static_cast<std::int64_t>(lim.rlim_cur);
}

}  // namespace

// Finished adds one reason per call, so the sum over the reasons is the number of connections
// ended.
std::uint64_t TunnelMetrics::Totals::endedTotal() const {
  std::uint64_t n = 0;
  for (std::uint64_t e : ended) n += e;
  return n;
}

// One slot per worker and a last one shared by the threads that are none. The number stays fixed
// for the object's life.
TunnelMetrics::TunnelMetrics(std::string label, std::size_t workers)
    : label_(std::move(label)), workers_(workers), slots_(new Slot[workers + 1]) {}

// With 4 workers, indexes 0 to 3 get their own slots; a thread without an index holds the largest
// size_t and gets slot 4 with shared set. The caller must pass that flag on to add and observe.
TunnelMetrics::Slot& TunnelMetrics::mine(bool& shared) {
  std::size_t i = workerIndex;
  shared = i >= workers_;
  return slots_[shared ? workers_ : i];
}

// A worker's slot has one writer: a plain load and store, no locked instruction.
void TunnelMetrics::add(std::atomic<std::uint64_t>& c, std::uint64_t n, bool shared) {
  // Several threads may write the shared slot. With a plain load and store, two that both read 7
  // would both write 8 and one count would be lost.
  if (shared) {
    c.fetch_add(n, std::memory_order_relaxed);
  } else {
    c.store(c.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }
}

void TunnelMetrics::observe(Slot::Hist& h, std::chrono::nanoseconds took, bool shared) {
  // A negative duration counts as zero; cast to unsigned it would become a huge number and spoil
  // the sum.
  auto nanos = static_cast<std::uint64_t>(std::max<std::int64_t>(0, took.count()));
  double s = static_cast<double>(nanos) / 1e9;
  // Bounds are inclusive, as the le label requires: a duration equal to a bound stays in that
  // bucket. One above all bounds leaves i at kDurationBounds.size(), the overflow bucket.
  std::size_t i = 0;
  while (i < kDurationBounds.size() && s > kDurationBounds[i]) ++i;
  add(h.buckets[i], 1, shared);
  add(h.sumNanos, nanos, shared);
  add(h.count, 1, shared);
}

// The active count is accepted minus ended, so a connection must be counted here before Finished
// counts its end.
void TunnelMetrics::Accepted() {
  bool shared = false;
  Slot& s = mine(shared);  // first: it sets shared
  add(s.accepted, 1, shared);
}

// Counts all but the accept in one go from the connection's facts. Bytes, handshake and dial
// therefore show up only when the connection has ended, not while it runs.
void TunnelMetrics::Finished(const ConnectionFacts& f) {
  bool shared = false;
  Slot& s = mine(shared);
  add(s.ended[static_cast<std::size_t>(f.reason)], 1, shared);
  // A settled TLS version means the client's handshake completed.
  if (f.tls && !f.tlsVersion.empty()) {
    add(s.handshakes, 1, shared);
    if (f.resumed) add(s.resumed, 1, shared);
    observe(s.handshake, f.handshake, shared);
  }
  if (f.reason == EndReason::HandshakeFailed) {
    // A failure without a stated cause counts as Other: the outputs skip index 0, so a count left
    // under None would never be shown.
    HandshakeFailure why = f.handshakeFailure == HandshakeFailure::None ? HandshakeFailure::Other : f.handshakeFailure;
    add(s.failed[static_cast<std::size_t>(why)], 1, shared);
  } else if (f.reason == EndReason::HandshakeTimeout) {
    // A timeout is an end reason of its own, yet it is also listed among the failed handshakes.
    add(s.failed[kTimeoutFailure], 1, shared);
  }
  if (f.dialled) {
    // Failed dials are timed as well, so the histogram's count covers every dial and dialFailures
    // is a part of it.
    observe(s.dial, f.dial, shared);
    if (f.reason == EndReason::DialFailed) add(s.dialFailures, 1, shared);
  }
  add(s.bytesIn, f.bytesUp, shared);
  add(s.bytesOut, f.bytesDown, shared);
}

// Takes no lock and stops no worker, so the totals are not one instant's picture: counters read
// later may include connections that earlier ones missed.
TunnelMetrics::Totals TunnelMetrics::Sum() const {
  Totals t;
  auto get = [](const std::atomic<std::uint64_t>& c) { return c.load(std::memory_order_relaxed); };
  auto sumHist = [&](Histogram& into, const Slot::Hist& h) {
    for (std::size_t i = 0; i < into.buckets.size(); ++i) into.buckets[i] += get(h.buckets[i]);
    into.count += get(h.count);
    into.sumNanos += get(h.sumNanos);
  };
  // Ends first, then accepts: a connection that ends while the slots are read is never
  // counted as ended without being counted as accepted, so the active count stays >= 0.
  for (std::size_t w = 0; w <= workers_; ++w) {
    // The walk runs up to and including workers_, the shared slot.
    const Slot& s = slots_[w];
    for (std::size_t i = 0; i < kEnds; ++i) t.ended[i] += get(s.ended[i]);
  }
  // Keeps the accept reads below from moving ahead of the end reads above; relaxed loads alone
  // promise no such order.
  std::atomic_thread_fence(std::memory_order_acquire);
  for (std::size_t w = 0; w <= workers_; ++w) {
    const Slot& s = slots_[w];
    t.accepted += get(s.accepted);
    t.handshakes += get(s.handshakes);
    t.resumed += get(s.resumed);
    for (std::size_t i = 0; i < kCountedFailures; ++i) t.failed[i] += get(s.failed[i]);
    t.dialFailures += get(s.dialFailures);
    t.bytesIn += get(s.bytesIn);
    t.bytesOut += get(s.bytesOut);
    sumHist(t.handshake, s.handshake);
    sumHist(t.dial, s.dial);
  }
  return t;
}

void TunnelMetrics::SetCertificates(std::vector<Certificate> certs) {
  std::lock_guard<std::mutex> lock(mutex_);
  certs_ = std::move(certs);
}

// Returns a copy, so that the caller can walk it while SetCertificates replaces the list.
std::vector<TunnelMetrics::Certificate> TunnelMetrics::Certificates() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return certs_;
}

// Renders the tunnel's settings to JSON once, when they are set; StatusJson only pastes the text
// in. Certificates and keys appear by file name, never by content.
void TunnelMetrics::SetConfiguration(const Tunnel& t) {
  JsonWriter j;
  auto files = [&](const std::optional<std::vector<CertKeyPair>>& pairs) {
    // An absent list and an empty one both give [], so the key is there either way.
    j.key("certs").open('[');
    if (pairs) {
      for (const CertKeyPair& p : *pairs) j.open('{').member("cert", p.CertFile).member("key", p.KeyFile).close('}');
    }
    j.close(']');
  };
  auto list = [&](const std::optional<std::vector<std::string>>& l) {
    j.key("ca").open('[');
    if (l) {
      for (const std::string& s : *l) j.value(s);
    }
    j.close(']');
  };
  const TCPListen& l = t.Listen;
  const TCPConnect& c = t.Connect;
  j.open('{').member("name", t.TunnelName).member("display-name", Name(t));
  j.key("listen").open('{').member("address", l.Addr).member("port", l.Port);
  j.member("tls", l.Certs && !l.Certs->empty());
  files(l.Certs);
  j.member("client-auth", l.ClientAuth).member("client-verify", l.ClientVerify);
  list(l.CACerts);
  j.member("handshake-timeout", l.HandshakeTimeout.value).member("max-connections", l.MaxConnections);
  j.member("proxy-protocol", l.ProxyProtocol).close('}');
  j.key("connect").open('{').member("address", c.Addr).member("port", c.Port).member("timeout", c.Timeout);
  j.member("tls", c.ConnectTLS).member("server-name", c.ServerName).member("server-verify", c.ServerVerify);
  files(c.Certs);
  list(c.CACerts);
  j.member("proxy-protocol", c.ProxyProtocol).close('}');
  j.member("idle-timeout", t.IdleTimeout).member("half-close", t.HalfClose).close('}');
  // The text is complete before the lock is taken, so readers wait only for the move.
  std::string text = j.take();
  std::lock_guard<std::mutex> lock(mutex_);
  configJson_ = std::move(text);
}

std::string TunnelMetrics::ConfigurationJson() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return configJson_;
}

// Tunnels that yield the same label share one set of counters through MetricsFor.
std::string MetricsLabel(const Tunnel& t) { return t.TunnelName.empty() ? Name(t) : t.TunnelName; }

// The facts are asked for before the flag goes up, so a thread that sees metrics enabled comes
// after that request.
void EnableMetrics() {
  WantConnectionFacts();
  metricsEnabled.store(true);
}

bool MetricsEnabled() { return metricsEnabled.load(); }

// The outputs read this string without a lock, so it must not change once they can be asked for.
void SetMetricsVersion(std::string_view version) { buildVersion = std::string(version); }

// Must come before the first MetricsFor; a TunnelMetrics made earlier would have too few slots and
// send workers to the shared one.
void SetMetricsWorkers(std::size_t workers) { workerCount.store(workers); }
// Applies to the calling thread only. No two threads may take the same index: both would write one
// slot without locked instructions and lose counts.
void SetMetricsWorker(std::size_t index) { workerIndex = index; }

// Finds or makes the counters of a label. Asking again for a known label returns the same object,
// so its counts go on rather than restart.
TunnelMetrics& MetricsFor(const std::string& label) {
  std::lock_guard<std::mutex> lock(registry.mutex);
  auto it = registry.byLabel.find(label);
  if (it != registry.byLabel.end()) return *it->second;
  auto made = std::make_unique<TunnelMetrics>(label, workerCount.load());
  // Taken before the pointer moves into the map; the object itself stays where it is on the heap.
  TunnelMetrics& m = *made;
  registry.byLabel.emplace(label, std::move(made));
  registry.ordered.push_back(&m);
  return m;
}

// Describes the first certificate of each PEM text. Pairs with no text or an unreadable one are
// skipped, so the result can be shorter than the input and its positions need not match.
std::vector<TunnelMetrics::Certificate> CertificatesOf(const std::optional<std::vector<CertKeyPair>>& pairs) {
  std::vector<TunnelMetrics::Certificate> out;
  if (!pairs) return out;
  for (const CertKeyPair& p : *pairs) {
    if (p.CertPem.empty()) continue;
    // The BIO reads the string's own bytes without a copy, so p must outlive it, as it does here.
    BioPtr bio(BIO_new_mem_buf(p.CertPem.data(), static_cast<int>(p.CertPem.size())));
    if (!bio) continue;
    X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    // A failed read leaves entries in this thread's OpenSSL error queue, where a later TLS call's
    // error check would find them.
    ERR_clear_error();
    if (!cert) continue;
    CertFacts facts = DescribeCertificate(cert.get());
    out.push_back({std::move(facts.subject), facts.notAfter});
  }
  return out;
}

void CountReload(bool ok) { (ok ? reloadsOk : reloadsFailed).fetch_add(1, std::memory_order_relaxed); }

// Backslash, quote and line break are the three characters the format escapes in a label value;
// other bytes pass unchanged.
std::string EscapeLabelValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
  return out;
}

// poll reports a descriptor that is not open as POLLNVAL; in slices, so that a high limit
// needs no large table, and without reading /proc, which the sandbox keeps closed.
std::int64_t OpenDescriptors() {
  std::int64_t limit = descriptorLimit();
  // Without a known limit, or with a larger one, the count stops at 4194304 descriptors, which is
  // at most 4096 calls to poll.
  if (limit < 0 || limit > (std::int64_t{1} << 22)) limit = std::int64_t{1} << 22;
  constexpr std::int64_t kSlice = 1024;
  // Never more entries than the limit, since poll may refuse a larger number.
  std::vector<pollfd> fds(static_cast<std::size_t>(std::min(limit, kSlice)));
  std::int64_t open = 0;
  for (std::int64_t base = 0; base < limit; base += kSlice) {
    auto n = static_cast<std::size_t>(std::min(kSlice, limit - base));
    // No events are asked for, as POLLNVAL is reported regardless. A limit of 2500 gives slices of
    // 1024, 1024 and 452.
    for (std::size_t i = 0; i < n; ++i) fds[i] = {static_cast<int>(base + static_cast<std::int64_t>(i)), 0, 0};
    int r;
    do {
      r = ::poll(fds.data(), static_cast<nfds_t>(n), 0);
    } while (r < 0 && errno == EINTR);
    // A partial count would pass for a real one, so the whole result becomes -1.
    if (r < 0) return -1;
    for (std::size_t i = 0; i < n; ++i) {
      // An open descriptor with nothing to report has revents 0 and counts too.
      if ((fds[i].revents & POLLNVAL) == 0) ++open;
    }
  }
  return open;
}

// Each tunnel is summed once at the start, so its accepted, active and ended figures agree with
// one another. The loops go by family first and tunnel second, because the format keeps the
// samples of a family together.
std::string MetricsText() {
  std::vector<TunnelMetrics*> tunnels = allTunnels();
  std::vector<TunnelMetrics::Totals> totals;
  totals.reserve(tunnels.size());
  for (TunnelMetrics* m : tunnels) totals.push_back(m->Sum());
  Exposition e;
  auto perTunnel = [&](std::string_view name, std::string_view type, std::string_view help, auto value) {
    e.family(name, type, help);
    for (std::size_t i = 0; i < tunnels.size(); ++i)
      e.sample(name, {{"tunnel", tunnels[i]->label()}}, std::to_string(value(totals[i])));
  };
  using T = TunnelMetrics::Totals;
  perTunnel("veltrane_connections_accepted_total", "counter", "Connections accepted.",
            [](const T& t) { return t.accepted; });
  perTunnel("veltrane_connections_active", "gauge", "Connections accepted and not yet ended.",
            [](const T& t) { return t.accepted >= t.endedTotal() ? t.accepted - t.endedTotal() : 0; });
  e.family("veltrane_connections_ended_total", "counter", "Connections ended, by how they ended.");
  for (std::size_t i = 0; i < tunnels.size(); ++i) {
    // Reasons with a zero count are written too, so every series exists from the first reading.
    for (std::size_t r = 0; r < kEnds; ++r)
      e.sample("veltrane_connections_ended_total",
               {{"tunnel", tunnels[i]->label()}, {"reason", EndReasonText(static_cast<EndReason>(r))}},
               std::to_string(totals[i].ended[r]));
  }
  perTunnel("veltrane_handshakes_completed_total", "counter", "Client TLS handshakes completed.",
            [](const T& t) { return t.handshakes; });
  perTunnel("veltrane_handshakes_resumed_total", "counter", "Client TLS handshakes that resumed a session.",
            [](const T& t) { return t.resumed; });
  e.family("veltrane_handshakes_failed_total", "counter", "Client TLS handshakes failed, by reason.");
  for (std::size_t i = 0; i < tunnels.size(); ++i) {
    // From 1: None is no failure.
    for (std::size_t r = 1; r < kCountedFailures; ++r)
      e.sample("veltrane_handshakes_failed_total", {{"tunnel", tunnels[i]->label()}, {"reason", failureName(r)}},
               std::to_string(totals[i].failed[r]));
  }
  perTunnel("veltrane_backend_dial_failures_total", "counter", "Backend dials that failed.",
            [](const T& t) { return t.dialFailures; });
  // Has no counter of its own: it is the ended count of one reason under a second name.
  perTunnel("veltrane_proxy_headers_refused_total", "counter", "Connections closed without a valid PROXY header.",
            [](const T& t) { return t.ended[static_cast<std::size_t>(EndReason::ProxyRefused)]; });
  perTunnel("veltrane_bytes_in_total", "counter", "Bytes relayed from clients to the backend.",
            [](const T& t) { return t.bytesIn; });
  perTunnel("veltrane_bytes_out_total", "counter", "Bytes relayed from the backend to clients.",
            [](const T& t) { return t.bytesOut; });
  e.family("veltrane_handshake_duration_seconds", "histogram", "Time from accept to a completed client handshake.");
  for (std::size_t i = 0; i < tunnels.size(); ++i)
    e.histogram("veltrane_handshake_duration_seconds", tunnels[i]->label(), totals[i].handshake);
  e.family("veltrane_dial_duration_seconds", "histogram", "Time a backend dial took, failed ones included.");
  for (std::size_t i = 0; i < tunnels.size(); ++i)
    e.histogram("veltrane_dial_duration_seconds", tunnels[i]->label(), totals[i].dial);

  e.family("veltrane_certificate_expiry_seconds", "gauge", "Seconds until a certificate's validity ends.");
  // Wall-clock time, to compare with the certificates' dates. The result turns negative once a
  // certificate has expired.
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  for (TunnelMetrics* m : tunnels) {
    for (const auto& c : m->Certificates())
      e.sample("veltrane_certificate_expiry_seconds", {{"tunnel", m->label()}, {"subject", c.subject}},
               std::to_string(c.notAfter - now));
  }

  e.family("process_open_fds", "gauge", "Open file descriptors.");
  e.sample("process_open_fds", {}, std::to_string(OpenDescriptors()));
  e.family("process_max_fds", "gauge", "The limit on open file descriptors (-1: none).");
  e.sample("process_max_fds", {}, std::to_string(descriptorLimit()));
  e.family("veltrane_workers", "gauge", "Worker threads serving connections.");
  e.sample("veltrane_workers", {}, std::to_string(workerCount.load()));
  e.family("veltrane_reloads_total", "counter", "Configuration reloads, by result.");
  e.sample("veltrane_reloads_total", {{"result", "ok"}}, std::to_string(reloadsOk.load()));
  e.sample("veltrane_reloads_total", {{"result", "failed"}}, std::to_string(reloadsFailed.load()));
  e.family("veltrane_log_lines_dropped_total", "counter", "Log lines dropped because the log queue was full.");
  e.sample("veltrane_log_lines_dropped_total", {}, std::to_string(LogLinesDropped()));
  e.family("veltrane_build_info", "gauge", "The version of the program and of its TLS library.");
  // The value is always 1; the information is in the labels.
  e.sample("veltrane_build_info", {{"version", buildVersion}, {"openssl", OPENSSL_VERSION_TEXT}}, "1");
  return e.take();
}

// The same figures as MetricsText in one JSON document, with each tunnel summed as its turn comes
// and its certificates and configuration added.
std::string StatusJson() {
  std::vector<TunnelMetrics*> tunnels = allTunnels();
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  JsonWriter j;
  j.open('{').member("status", "serving").member("version", buildVersion).member("openssl", OPENSSL_VERSION_TEXT);
  j.key("process").open('{');
  j.member("open_fds", OpenDescriptors()).member("max_fds", descriptorLimit());
  // The cast picks one overload of value: size_t is not the same type as uint64_t on every
  // platform.
  j.member("workers", static_cast<std::uint64_t>(workerCount.load()));
  j.key("reloads").open('{').member("ok", reloadsOk.load()).member("failed", reloadsFailed.load()).close('}');
  j.member("log_lines_dropped", LogLinesDropped()).close('}');
  j.key("tunnels").open('[');
  for (TunnelMetrics* m : tunnels) {
    TunnelMetrics::Totals t = m->Sum();
    j.open('{').member("tunnel", m->label());
    j.key("connections").open('{').member("accepted", t.accepted);
    // The counters are unsigned, so a plain subtraction with more ends than accepts would wrap to
    // a huge number; it gives 0 instead.
    j.member("active", t.accepted >= t.endedTotal() ? t.accepted - t.endedTotal() : 0);
    j.key("ended").open('{');
    for (std::size_t r = 0; r < kEnds; ++r) j.member(EndReasonText(static_cast<EndReason>(r)), t.ended[r]);
    j.close('}').close('}');
    j.key("handshakes").open('{').member("completed", t.handshakes).member("resumed", t.resumed);
    j.key("failed").open('{');
    // Starts at 1, as None is not a failure.
    for (std::size_t r = 1; r < kCountedFailures; ++r) j.member(failureName(r), t.failed[r]);
    j.close('}').close('}');
    j.member("backend_dial_failures", t.dialFailures);
    j.member("proxy_headers_refused", t.ended[static_cast<std::size_t>(EndReason::ProxyRefused)]);
    j.key("bytes").open('{').member("in", t.bytesIn).member("out", t.bytesOut).close('}');
    histogramJson(j, "handshake_duration", t.handshake);
    histogramJson(j, "dial_duration", t.dial);
    j.key("certificates").open('[');
    for (const auto& c : m->Certificates())
      j.open('{').member("subject", c.subject).member("expiry_seconds", c.notAfter - now).close('}');
    j.close(']');
    std::string config = m->ConfigurationJson();
    j.key("configuration");
    // Empty until SetConfiguration has run; null keeps the document valid, where an empty text
    // would leave the key without a value.
    if (config.empty()) {
      j.raw("null");
    } else {
      // Already JSON, so it goes in raw; value() would turn it into a quoted string.
      j.raw(config);
    }
    j.close('}');
  }
  j.close(']').close('}');
  return j.take() + "\n";
}

}  // namespace veltrane
