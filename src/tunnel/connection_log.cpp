// The connection log's line in both formats.
#include "tunnel/connection_log.h"

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "base/verbs.h"
#include "config/records.h"
#include "tunnel/metrics.h"

namespace veltrane {
namespace {

// Written once before the first connection; relaxed reads after that.
std::atomic<bool> logOn{false};
std::atomic<bool> logJson{false};

// A count in decimal, appended in place (every line has several).
void appendCount(std::string& out, std::uint64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;  // 24 digits hold any 64-bit count
  out.append(buf, end);
}

// Milliseconds with three decimals, "12.345": a handshake often takes less than one.
void appendMillis(std::string& out, ConnectionFacts::Clock::duration d) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  if (us < 0) us = 0;
  auto u = static_cast<std::uint64_t>(us);
  appendCount(out, u / 1000);
  unsigned frac = static_cast<unsigned>(u % 1000);
  const char decimals[4] = {'.', static_cast<char>('0' + frac / 100), static_cast<char>('0' + frac / 10 % 10),
                            static_cast<char>('0' + frac % 10)};
  out.append(decimals, sizeof decimals);
}

// Whether the value is a word that needs no quotes: visible ASCII other than the quote, the
// backslash and '='. Anything else takes the quoting below (which may still find it plain).
bool plainAscii(std::string_view v) {
  if (v.empty()) return false;
  for (char ch : v) {
    auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7F || c == '"' || c == '\\' || c == '=') return false;
  }
  return true;
}

// A text value stands as it is when it is a plain word; else it is quoted with our escaping
// of invisible characters, so that a line always splits back into its pairs.
void appendValue(std::string& out, std::string_view v) {
  if (plainAscii(v)) {
    out.append(v);  // what the quoting would leave as it is, without building the quoted copy
    return;
  }
  // Quoted in place; a text the quoting left as it was (visible UTF-8) loses its quotes again.
  std::size_t at = out.size();
  AppendQuoted(out, v);
  bool plain = !v.empty() && out.size() - at == v.size() + 2;
  for (char c : v) {
    if (c == ' ' || c == '=') plain = false;
  }
  if (plain) {
    out.pop_back();
    out.erase(at, 1);
  }
}


// What a line holds, in its order, for either format: texts, counts, durations, flags.
template <class Sink>
void fields(const ConnectionFacts& f, std::string_view time, Sink& sink) {
  if (!time.empty()) sink.text("time", time);
  if (!f.label.empty() || f.tunnel == nullptr) {
    sink.text("tunnel", f.label);
  } else {
    sink.text("tunnel", MetricsLabel(*f.tunnel));
  }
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
    appendCount(out, v);
  }
  void millis(std::string_view k, ConnectionFacts::Clock::duration d) {
    key(k);
    appendMillis(out, d);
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
