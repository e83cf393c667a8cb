// Unit tests of the counters: per-worker slots summed right under concurrent writers, the
// registry keyed by label, what one connection's facts count, and the two readings.
#include "tunnel/metrics.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "config/json_text.h"
#include "config/records.h"

namespace veltrane {
namespace {

ConnectionFacts relayed(std::uint64_t up, std::uint64_t down) {
  ConnectionFacts f;
  f.reason = EndReason::ClientClosed;
  f.dialled = true;
  f.dial = std::chrono::milliseconds(3);
  f.bytesUp = up;
  f.bytesDown = down;
  return f;
}

// Every worker writes its own slot without locked instructions, and a thread that is no worker
// shares one more: the sums are exact however the writes interleave.
TEST(TunnelMetricsTest, WorkersAndOtherThreadsSumExactly) {
  constexpr std::size_t kWorkers = 4;
  constexpr int kEach = 20000;
  TunnelMetrics m("sum", kWorkers);
  std::vector<std::thread> threads;
  for (std::size_t w = 0; w < kWorkers + 2; ++w) {
    threads.emplace_back([&m, w] {
      if (w < kWorkers) SetMetricsWorker(w);  // the last two are no worker
      for (int i = 0; i < kEach; ++i) {
        m.Accepted();
        m.Finished(relayed(3, 5));
      }
    });
  }
  for (auto& t : threads) t.join();
  auto t = m.Sum();
  const std::uint64_t n = (kWorkers + 2) * kEach;
  EXPECT_EQ(t.accepted, n);
  EXPECT_EQ(t.endedTotal(), n);
  EXPECT_EQ(t.ended[static_cast<std::size_t>(EndReason::ClientClosed)], n);
  EXPECT_EQ(t.bytesIn, 3 * n);
  EXPECT_EQ(t.bytesOut, 5 * n);
  EXPECT_EQ(t.dial.count, n);
}

struct FactsCase {
  const char* name;
  EndReason reason;
  HandshakeFailure failure;
  bool tlsDone;
  bool dialled;
  std::size_t failedAt;  // the counted failure's index, or kCountedFailures for none
  std::uint64_t dialFailures;
};

class FactsCountTest : public ::testing::TestWithParam<FactsCase> {};

TEST_P(FactsCountTest, OneConnectionCountsWhereItBelongs) {
  const FactsCase& c = GetParam();
  TunnelMetrics m(c.name, 1);
  ConnectionFacts f;
  f.reason = c.reason;
  f.handshakeFailure = c.failure;
  f.tls = true;
  if (c.tlsDone) f.tlsVersion = "TLSv1.3";
  f.resumed = c.tlsDone;
  f.dialled = c.dialled;
  f.handshake = std::chrono::microseconds(1500);
  m.Finished(f);
  auto t = m.Sum();
  EXPECT_EQ(t.ended[static_cast<std::size_t>(c.reason)], 1u);
  EXPECT_EQ(t.handshakes, c.tlsDone ? 1u : 0u);
  EXPECT_EQ(t.resumed, c.tlsDone ? 1u : 0u);
  EXPECT_EQ(t.handshake.count, c.tlsDone ? 1u : 0u);
  for (std::size_t i = 0; i < kCountedFailures; ++i) EXPECT_EQ(t.failed[i], i == c.failedAt ? 1u : 0u) << i;
  EXPECT_EQ(t.dial.count, c.dialled ? 1u : 0u);
  EXPECT_EQ(t.dialFailures, c.dialFailures);
  if (c.tlsDone) {
    EXPECT_EQ(t.handshake.buckets[1], 1u);  // 1.5 ms lies in (1 ms, 2.5 ms]
  }
}

INSTANTIATE_TEST_SUITE_P(
    Ends, FactsCountTest,
    ::testing::Values(
        FactsCase{"relayed", EndReason::BackendClosed, HandshakeFailure::None, true, true, kCountedFailures, 0},
        FactsCase{"pin", EndReason::HandshakeFailed, HandshakeFailure::Pinning, false, false,
                  static_cast<std::size_t>(HandshakeFailure::Pinning), 0},
        // A failure without its reason is counted as "other", never under "none".
        FactsCase{"unnamed", EndReason::HandshakeFailed, HandshakeFailure::None, false, false,
                  static_cast<std::size_t>(HandshakeFailure::Other), 0},
        FactsCase{"slow", EndReason::HandshakeTimeout, HandshakeFailure::None, false, false, kTimeoutFailure, 0},
        FactsCase{"dial", EndReason::DialFailed, HandshakeFailure::None, true, true, kCountedFailures, 1},
        FactsCase{"left", EndReason::ClientReset, HandshakeFailure::None, false, false, kCountedFailures, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A tunnel that comes back with the same label after a reload counts on; another label is
// another tunnel.
TEST(MetricsRegistryTest, SameLabelSameCounters) {
  SetMetricsWorkers(2);
  TunnelMetrics& a = MetricsFor("registry-a");
  a.Accepted();
  EXPECT_EQ(&MetricsFor("registry-a"), &a);
  EXPECT_EQ(MetricsFor("registry-a").Sum().accepted, 1u);
  EXPECT_NE(&MetricsFor("registry-b"), &a);
  Tunnel t;
  t.Listen.Port = 1;
  t.Connect.Addr = "b";
  t.Connect.Port = 2;
  EXPECT_EQ(MetricsLabel(t), "<:1 -> b:2>");
  t.TunnelName = "web";
  EXPECT_EQ(MetricsLabel(t), "web");
}

TEST(MetricsTextTest, LabelValuesEscaped) {
  EXPECT_EQ(EscapeLabelValue("plain"), "plain");
  EXPECT_EQ(EscapeLabelValue("a\"b\\c\nd"), "a\\\"b\\\\c\\nd");
  EXPECT_EQ(EscapeLabelValue("tab\there"), "tab\there");
}

// The exposition names each family once, before its samples, and the status document stays
// valid JSON whatever bytes a tunnel's name holds.
TEST(MetricsTextTest, FamiliesOnceAndStatusAlwaysJson) {
  TunnelMetrics& m = MetricsFor(std::string("odd \x01 \xff \"name\"", 15));
  Tunnel t;
  t.TunnelName = std::string("odd \x01 \xff \"name\"", 15);
  CertKeyPair pair;
  pair.CertFile = "c.pem";
  pair.KeyFile = "k.pem";
  pair.CertPem = "PEM TEXT";
  pair.KeyPem = "KEY TEXT";
  pair.Passphrase = "phrase";
  t.Listen.Certs = std::vector<CertKeyPair>{pair};
  m.SetConfiguration(t);
  m.Finished(relayed(1, 2));
  std::string text = MetricsText();
  std::size_t at = 0;
  std::vector<std::string> typed;
  while ((at = text.find("# TYPE ", at)) != std::string::npos) {
    std::size_t end = text.find(' ', at + 7);
    std::string family = text.substr(at + 7, end - at - 7);
    for (const auto& seen : typed) EXPECT_NE(seen, family);
    typed.push_back(family);
    at = end;
  }
  EXPECT_GE(typed.size(), 19u);
  std::string status = StatusJson();
  EXPECT_FALSE(CheckJson(status).has_value()) << status;
  EXPECT_NE(status.find("\\u0001"), std::string::npos);
  EXPECT_NE(status.find("\\ufffd"), std::string::npos);
  for (const char* secret : {"PEM TEXT", "KEY TEXT", "phrase"}) EXPECT_EQ(status.find(secret), std::string::npos);
}

TEST(OpenDescriptorsTest, CountsWhatIsOpen) {
  std::int64_t before = OpenDescriptors();
  ASSERT_GT(before, 0);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  EXPECT_EQ(OpenDescriptors(), before + 2);
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_EQ(OpenDescriptors(), before);
}

}  // namespace
}  // namespace veltrane
