// The facts of one connection (who, where to, what moved, the TLS it spoke) and why it ended,
// handed on once when it has ended.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <openssl/ssl.h>

namespace veltrane {

struct Tunnel;
struct TCPConnect;
class TunnelMetrics;

// Why a connection ended: the first thing that ended it.
enum class EndReason : std::uint8_t {
  ClientClosed,      // the client's end of stream (or its hang-up), before or after its handshake
  BackendClosed,     // the backend's end of stream (or its hang-up)
  ClientReset,       // a reset or another failure on the client's socket
  BackendReset,      // a reset or another failure on the backend's socket
  IdleTimeout,       // no byte either way for the tunnel's "idle-timeout"
  HandshakeTimeout,  // the client did not finish its TLS handshake within "handshake-timeout"
  HandshakeFailed,   // the client's TLS handshake failed: see HandshakeFailure
  DialFailed,        // the backend could not be dialled (or its TLS handshake failed)
  ProxyRefused,      // the connection did not start with a valid PROXY header
  Drained,           // still open when a drain ended the process
};
inline constexpr int kEndReasons = static_cast<int>(EndReason::Drained) + 1;

// Why a client's TLS handshake failed.
enum class HandshakeFailure : std::uint8_t {
  None,             // it did not fail
  NoCertificate,    // a certificate was required and the client sent none
  UnknownCa,        // the client's certificate chains to no CA we trust
  BadCertificate,   // the client's certificate failed its checks otherwise (expired, bad signature, ...)
  Pinning,          // the client's certificate matched no pinned certificate
  ProtocolVersion,  // no TLS version both sides allow
  NoSharedCipher,   // no cipher suite (or group) both sides allow
  Other,            // anything else the TLS layer refused
};
inline constexpr int kHandshakeFailures = static_cast<int>(HandshakeFailure::Other) + 1;

// The words the connection log and the metrics use: "client-closed", "unknown-ca", ...
std::string_view EndReasonText(EndReason r);
std::string_view HandshakeFailureText(HandshakeFailure f);

// One connection, filled in as it goes and handed on when it has ended. Text fields are
// empty when they do not apply (a plain listener has no TLS facts, a connection that never
// dialled has no dial time).
struct ConnectionFacts {
  using Clock = std::chrono::steady_clock;

  const Tunnel* tunnel = nullptr;  // the tunnel's record; valid during the end call
  std::string_view label;          // the tunnel's label when known (its runtime's); else from tunnel
  TunnelMetrics* metrics = nullptr;  // the tunnel's counters, when the metrics endpoint is on
  std::string client;              // "address:port" or "[address]:port", after a PROXY header
  std::string backend;             // "address:port" as the tunnel names it
  std::uint64_t bytesUp = 0;       // client to backend
  std::uint64_t bytesDown = 0;     // backend to client
  Clock::time_point start;                          // when it was accepted
  Clock::duration duration{};                       // from the accept to the end
  Clock::duration handshake{};                      // the client's TLS handshake, when it completed
  Clock::duration dial{};                           // the backend dial, when it was tried
  bool tls = false;      // the listen side speaks TLS
  bool dialled = false;  // the backend dial was tried
  bool resumed = false;  // the client's TLS session was resumed
  // The TLS library's own static texts: no copy per connection.
  std::string_view tlsVersion;  // "TLSv1.3"
  std::string_view cipher;      // "TLS_AES_128_GCM_SHA256"
  std::string sni;            // the server name the client asked for
  std::string alpn;           // the protocol chosen
  std::string clientSubject;  // the client certificate's subject (RFC 2253), when it sent one
  EndReason reason = EndReason::ClientClosed;
  HandshakeFailure handshakeFailure = HandshakeFailure::None;
  std::string error;  // the failure's own text (TLS layer, dial, PROXY header, socket), when there is one
};

// The backend as the facts name it: "address:port", "[address]:port" for an IPv6 address.
std::string BackendText(const TCPConnect& c);

// Fills in what the client's TLS connection settled (or, after a failed handshake, what it had
// learned by then: the server name asked for).
void NoteTlsFacts(ConnectionFacts& facts, const SSL* ssl);

// Sets the end of a connection whose client handshake failed, from the TLS layer's first
// error code (0: none), the certificate verification result and the socket's errno: a client
// that went away before it finished is a close or a reset, not a failed handshake.
void NoteHandshakeFailed(ConnectionFacts& facts, unsigned long code, long verify, int errnum);

// Whether anything takes the facts: when nothing does, connections build none at all.
bool ConnectionFactsWanted();
// Set once at the start, before any connection, by each consumer that takes the facts.
void WantConnectionFacts();

// The one call at the end of every connection whose facts were built: the connection log's
// line (when on) and the counters that follow the same facts. duration is filled in here.
void ConnectionFinished(ConnectionFacts& facts);

}  // namespace veltrane
