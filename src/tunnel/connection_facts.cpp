// The words of the end reasons, the TLS facts of a connection, and the end call.
#include "tunnel/connection_facts.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <atomic>

#include "base/openssl_handles.h"
#include "config/records.h"
#include "tunnel/address.h"
#include "tunnel/connection_log.h"
#include "tunnel/metrics.h"

namespace veltrane {
namespace {

// Written once before the first connection; relaxed reads after that.
std::atomic<bool> factsWanted{false};

}  // namespace

std::string_view EndReasonText(EndReason r) {
  switch (r) {
    case EndReason::ClientClosed: return "client-closed";
    case EndReason::BackendClosed: return "backend-closed";
    case EndReason::ClientReset: return "client-reset";
    case EndReason::BackendReset: return "backend-reset";
    case EndReason::IdleTimeout: return "idle-timeout";
    case EndReason::HandshakeTimeout: return "handshake-timeout";
    case EndReason::HandshakeFailed: return "handshake-failed";
    case EndReason::DialFailed: return "dial-failed";
    case EndReason::ProxyRefused: return "proxy-header-refused";
    case EndReason::Drained: return "drained";
  }
  return "unknown";
}

std::string_view HandshakeFailureText(HandshakeFailure f) {
  switch (f) {
    case HandshakeFailure::None: return "none";
    case HandshakeFailure::NoCertificate: return "no-certificate";
    case HandshakeFailure::UnknownCa: return "unknown-ca";
    case HandshakeFailure::BadCertificate: return "bad-certificate";
    case HandshakeFailure::Pinning: return "pinning";
    case HandshakeFailure::ProtocolVersion: return "protocol-version";
    case HandshakeFailure::NoSharedCipher: return "no-shared-cipher";
    case HandshakeFailure::Other: return "other";
  }
  return "other";
}

std::string BackendText(const TCPConnect& c) { return JoinHostPort(c.Addr, c.Port); }

void NoteTlsFacts(ConnectionFacts& facts, const SSL* ssl) {
  facts.tls = true;
  if (ssl == nullptr) return;
  if (const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) facts.sni = name;
  if (SSL_is_init_finished(ssl) != 1) return;
  facts.tlsVersion = SSL_get_version(ssl);
  if (const SSL_CIPHER* c = SSL_get_current_cipher(ssl)) facts.cipher = SSL_CIPHER_get_name(c);
  const unsigned char* alpn = nullptr;
  unsigned alpnLen = 0;
  SSL_get0_alpn_selected(ssl, &alpn, &alpnLen);
  if (alpn != nullptr) facts.alpn.assign(reinterpret_cast<const char*>(alpn), alpnLen);
  facts.resumed = SSL_session_reused(ssl) == 1;
  X509* peer = SSL_get0_peer_certificate(ssl);  // owned by the connection
  if (peer == nullptr) return;
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (bio && X509_NAME_print_ex(bio.get(), X509_get_subject_name(peer), 0, XN_FLAG_RFC2253) >= 0) {
    char* data = nullptr;
    long len = BIO_get_mem_data(bio.get(), &data);
    if (len > 0) facts.clientSubject.assign(data, static_cast<std::size_t>(len));
  }
  ERR_clear_error();
}

void NoteHandshakeFailed(ConnectionFacts& facts, unsigned long code, long verify, int errnum) {
  int reason = code == 0 ? 0 : ERR_GET_REASON(code);
  if (code == 0 || reason == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
    // The socket ended or failed under the handshake: the client left.
    facts.reason = errnum == 0 ? EndReason::ClientClosed : EndReason::ClientReset;
    return;
  }
  facts.reason = EndReason::HandshakeFailed;
  HandshakeFailure& f = facts.handshakeFailure;
  switch (verify) {
    case X509_V_OK: f = HandshakeFailure::Other; break;
    case X509_V_ERR_APPLICATION_VERIFICATION: f = HandshakeFailure::Pinning; return;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN: f = HandshakeFailure::UnknownCa; return;
    default: f = HandshakeFailure::BadCertificate; return;
  }
  switch (reason) {
    case SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE: f = HandshakeFailure::NoCertificate; break;
    case SSL_R_UNSUPPORTED_PROTOCOL:
    case SSL_R_VERSION_TOO_LOW:
    case SSL_R_VERSION_TOO_HIGH:
    case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION: f = HandshakeFailure::ProtocolVersion; break;
    case SSL_R_NO_SHARED_CIPHER:
    case SSL_R_NO_SHARED_GROUPS:
    case SSL_R_NO_CIPHERS_AVAILABLE: f = HandshakeFailure::NoSharedCipher; break;
    default: f = HandshakeFailure::Other; break;
  }
}

bool ConnectionFactsWanted() { return factsWanted.load(std::memory_order_relaxed); }

void WantConnectionFacts() { factsWanted.store(true, std::memory_order_relaxed); }

void ConnectionFinished(ConnectionFacts& facts) {
  facts.duration = ConnectionFacts::Clock::now() - facts.start;
  if (ConnectionLogOn()) LogConnection(facts);
  if (facts.metrics != nullptr) facts.metrics->Finished(facts);
}

}  // namespace veltrane
