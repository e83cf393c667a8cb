// The connection log's line in both formats.
#include "tunnel/connection_log.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "base/verbs.h"
#include "config/records.h"

namespace veltrane {
namespace {

// Written once before the first connection; relaxed reads after that.
std::atomic<bool> logOn{false};
std::atomic<bool> logJson{false};

// Milliseconds with three decimals, "12.345": a handshake often takes less than one.
std::string millisText(ConnectionFacts::Clock::duration d) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  if (us < 0) us = 0;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lld.%03lld", static_cast<long long>(us / 1000), static_cast<long long>(us % 1000));
  return buf;
}

// A text value stands as it is when it is a plain word; else it is quoted with our escaping
// of invisible characters, so that a line always splits back into its pairs.
void appendValue(std::string& out, std::string_view v) {
  std::string quoted = Quote(v);
  bool plain = !v.empty() && quoted.size() == v.size() + 2;
  for (char c : v) {
    if (c == ' ' || c == '=') plain = false;
  }
  if (plain) {
    out.append(v);
  } else {
    out.append(quoted);
  }
}


// What a line holds, in its order, for either format: texts, counts, durations, flags.
template <class Sink>
void fields(const ConnectionFacts& f, std::string_view time, Sink& sink) {
  if (!time.empty()) sink.text("time", time);
  std::string label;
  if (f.tunnel != nullptr) label = f.tunnel->TunnelName.empty() ? Name(*f.tunnel) : f.tunnel->TunnelName;
  sink.text("tunnel", label);
  sink.text("client", f.client);
  sink.text("backend", f.backend);
  sink.text("end", EndReasonText(f.reason));
  if (f.reason == EndReason::HandshakeFailed) sink.text("handshake_failure", HandshakeFailureText(f.handshakeFailure));
  if (!f.error.empty()) sink.text("error", f.error);
  sink.count("bytes_up", f.bytesUp);
  sink.count("bytes_down", f.bytesDown);
  sink.millis("duration_ms", f.duration);
  if (f.handshake.count() > 0) sink.millis("handshake_ms", f.handshake);
  if (f.dialled) sink.millis("dial_ms", f.dial);
  if (!f.tls) return;
  if (!f.tlsVersion.empty()) sink.text("tls_version", f.tlsVersion);
  if (!f.cipher.empty()) sink.text("cipher", f.cipher);
  if (!f.sni.empty()) sink.text("sni", f.sni);
  if (!f.alpn.empty()) sink.text("alpn", f.alpn);
  if (!f.clientSubject.empty()) sink.text("client_subject", f.clientSubject);
  if (!f.tlsVersion.empty()) sink.flag("resumed", f.resumed);
}

// One line: key=value pairs separated by blanks, or one JSON object with its members in the
// line's order.
struct LineSink {
  explicit LineSink(bool asJson) : json(asJson), out(asJson ? "{" : "") {}
  bool json;
  std::string out;
  void key(std::string_view k) {
    if (out.size() > (json ? 1u : 0u)) out += json ? ',' : ' ';
    if (json) out += '"';
    out.append(k);
    out += json ? "\":" : "=";
  }
  void text(std::string_view k, std::string_view v) {
    key(k);
    if (json) {
      AppendJsonString(out, v);
    } else {
      appendValue(out, v);
    }
  }
  void count(std::string_view k, std::uint64_t v) {
    key(k);
    out += std::to_string(v);
  }
  void millis(std::string_view k, ConnectionFacts::Clock::duration d) {
    key(k);
    out += millisText(d);
  }
  void flag(std::string_view k, bool v) {
    key(k);
    out += v ? "true" : "false";
  }
};

}  // namespace

void SetConnectionLog(bool on, bool json) {
  logOn.store(on, std::memory_order_relaxed);
  logJson.store(json, std::memory_order_relaxed);
  if (on) WantConnectionFacts();
}

bool ConnectionLogOn() { return logOn.load(std::memory_order_relaxed); }

std::string FormatConnectionLine(const ConnectionFacts& facts, bool json, std::string_view time) {
  LineSink sink(json);
  sink.out.reserve(320);
  fields(facts, time, sink);
  if (json) sink.out += '}';
  return std::move(sink.out);
}

void LogConnection(const ConnectionFacts& facts) {
  std::string time = LogTimestamps() ? LogTime() : std::string();
  QueueLogLine(LogLevel::Info, FormatConnectionLine(facts, logJson.load(std::memory_order_relaxed), time));
}

}  // namespace veltrane
