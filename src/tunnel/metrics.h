// The counters of the tunnels and the process, kept per worker and summed when read, and their
// two readings: the Prometheus text exposition and the status document.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/records.h"
#include "tunnel/connection_facts.h"

namespace veltrane {

// The handshake failures counted by reason: each of HandshakeFailure (None stands for none),
// and the handshake time-out after them.
inline constexpr std::size_t kTimeoutFailure = static_cast<std::size_t>(kHandshakeFailures);
inline constexpr std::size_t kCountedFailures = kTimeoutFailure + 1;

// The upper bounds, in seconds, of the duration histograms' buckets (the last is +Inf).
inline constexpr std::array<double, 12> kDurationBounds = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                           0.1,   0.25,   0.5,   1.0,  2.5,   10.0};

// One tunnel's counters. Every worker writes only its own slot, on a cache line of its own,
// without a locked instruction; a scrape reads every slot and adds them up. Threads that
// are no worker share one more slot, written with atomic additions.
class TunnelMetrics {
 public:
  explicit TunnelMetrics(std::string label, std::size_t workers);

  const std::string& label() const { return label_; }

  // A connection accepted; counted on the accepting worker.
  void Accepted();
  // A connection ended: its end, handshake, dial and bytes, from its facts; counted on the
  // worker it ended on.
  void Finished(const ConnectionFacts& facts);

  // The tunnel's certificates: subject and the end of validity (seconds since the epoch).
  struct Certificate {
    std::string subject;
    std::int64_t notAfter = 0;
  };
  void SetCertificates(std::vector<Certificate> certs);
  std::vector<Certificate> Certificates() const;

  // The running configuration of the tunnel, shown by the status document: no key, no pass
  // phrase, no PEM text.
  void SetConfiguration(const Tunnel& t);
  std::string ConfigurationJson() const;

  struct Histogram {
    std::array<std::uint64_t, kDurationBounds.size() + 1> buckets{};  // not cumulative
    std::uint64_t count = 0;
    std::uint64_t sumNanos = 0;
  };
  struct Totals {
    std::uint64_t accepted = 0;
    std::array<std::uint64_t, static_cast<std::size_t>(kEndReasons)> ended{};
    std::uint64_t handshakes = 0;
    std::uint64_t resumed = 0;
    std::array<std::uint64_t, kCountedFailures> failed{};
    std::uint64_t dialFailures = 0;
    std::uint64_t bytesIn = 0;
    std::uint64_t bytesOut = 0;
    Histogram handshake;
    Histogram dial;
    std::uint64_t endedTotal() const;
  };
  Totals Sum() const;

 private:
  struct alignas(64) Slot {
    std::atomic<std::uint64_t> accepted{0};
    std::array<std::atomic<std::uint64_t>, static_cast<std::size_t>(kEndReasons)> ended{};
    std::atomic<std::uint64_t> handshakes{0};
    std::atomic<std::uint64_t> resumed{0};
    std::array<std::atomic<std::uint64_t>, kCountedFailures> failed{};
    std::atomic<std::uint64_t> dialFailures{0};
    std::atomic<std::uint64_t> bytesIn{0};
    std::atomic<std::uint64_t> bytesOut{0};
    struct Hist {
      std::array<std::atomic<std::uint64_t>, kDurationBounds.size() + 1> buckets{};
      std::atomic<std::uint64_t> count{0};
      std::atomic<std::uint64_t> sumNanos{0};
    } handshake, dial;
  };
  Slot& mine(bool& shared);
  static void add(std::atomic<std::uint64_t>& c, std::uint64_t n, bool shared);
  static void observe(Slot::Hist& h, std::chrono::nanoseconds took, bool shared);

  const std::string label_;
  const std::size_t workers_;
  std::unique_ptr<Slot[]> slots_;  // one per worker, then the shared one
  mutable std::mutex mutex_;       // for the two fields below, written at start and reload
  std::vector<Certificate> certs_;
  std::string configJson_;
};

// The label of a tunnel in the counters: its "name", else its display name.
std::string MetricsLabel(const Tunnel& t);

// Turns counting on, before the tunnels start: every connection then builds the facts it is
// counted from. Only when something reads the counts (the metrics endpoint).
void EnableMetrics();
bool MetricsEnabled();

// The program's version, shown by the build information.
void SetMetricsVersion(std::string_view version);

// Sets the number of workers whose slots the registry makes; called once before any tunnel
// is counted.
void SetMetricsWorkers(std::size_t workers);
// Marks the calling thread as worker index (below the number set above).
void SetMetricsWorker(std::size_t index);

// The counters of the tunnel with this label, made at the first call: a tunnel that comes
// back with the same label after a reload counts on where it stopped. Never freed.
TunnelMetrics& MetricsFor(const std::string& label);

// Reads the subject and end of validity of each certificate in the pairs (the first of each
// pair's PEM text); pairs whose text does not parse are left out.
std::vector<TunnelMetrics::Certificate> CertificatesOf(const std::optional<std::vector<CertKeyPair>>& pairs);

// Counts a reload of the configuration, taken or refused.
void CountReload(bool ok);

// The whole exposition in the Prometheus text format, and the status document (JSON).
std::string MetricsText();
std::string StatusJson();

// Label value escaping of the text format: backslash, double quote and line feed.
std::string EscapeLabelValue(std::string_view v);

// Descriptors open in the process, counted without reading any directory.
std::int64_t OpenDescriptors();

}  // namespace veltrane
