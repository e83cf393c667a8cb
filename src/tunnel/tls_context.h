// OpenSSL contexts: creating them, turning TlsSettings into context settings, and the
// peer-certificate check shared by both TLS sides.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/openssl_handles.h"
#include "config/key_pair.h"
#include "config/records.h"
#include "config/ticket_keys.h"
#include "tunnel/custom_settings.h"

namespace veltrane {

// Reads OpenSSL's configuration file and sets up the library now, instead of at the first
// context, so that contexts built later (when the serving process may no longer read
// files) are the same as those built at the start.
void InitTlsLibrary();

// The trust store that a context without CA files verifies against: OpenSSL's default CA
// file and directory, as the environment may change them. They are read while serving.
std::vector<std::string> TrustStorePaths();

// Reads the trust store of TrustStorePaths (the CA file, and every file of the directories)
// into memory once, for a process about to lose the right to open files by path (FreeBSD's
// capability mode): every context built from then on without CA files verifies against that
// copy instead of looking the store up by path. Never called where the process keeps the
// store readable (Linux), so contexts there read it as OpenSSL always does.
void PreloadSystemTrustStore();

// Makes a context without CA files verify against the system's trust store: the preloaded copy
// when there is one, else OpenSSL's default paths.
void UseSystemTrustStore(SSL_CTX* ctx);

// The read-ahead buffer of a stream once its handshake is done: several records per read.
inline constexpr std::size_t kReadBuffer = 64 * 1024;

// A new server or client context with the modes every stream relies on (partial writes
// from buffers that may move, buffers released while idle, no renegotiation).
Result<SslCtxPtr> NewContext(bool server);

// Applies the settings to ctx; server selects the listening side's defaults (TLS 1.0 to
// 1.3, client TLS 1.2 to 1.3). A minimum below TLS 1.2 set by the settings lowers the
// context's security level so that it can really be served.
Error ApplyToContext(const TlsSettings& s, SSL_CTX* ctx, bool server);

// Whether streams of ctx always write full records (dynamic record sizing disabled).
bool FullRecords(const SSL_CTX* ctx);

// The OpenSSL cipher names for the given IANA suite numbers, joined by ":"; numbers this
// OpenSSL does not offer are left out.
std::string CipherListFor(const std::vector<std::uint16_t>& ids);

struct X509StackFree {
  void operator()(STACK_OF(X509) * s) const noexcept { sk_X509_pop_free(s, X509_free); }
};
using X509StackPtr = std::unique_ptr<STACK_OF(X509), X509StackFree>;

// A certificate-and-key pair ready for SSL_use_cert_and_key.
struct CertKey {
  X509Ptr leaf;
  EvpPkeyPtr key;
  X509StackPtr chain;  // intermediates, owning refs
  CertKey() = default;
  CertKey(CertKey&&) noexcept = default;
  CertKey& operator=(CertKey&&) noexcept = default;
  ~CertKey();
};
CertKey MakeCertKey(KeyPair pair);

// Builds a certificate store from every certificate of the items' PEM texts, found as
// CertificatesFromPem finds them; the index of each item that held none is appended to
// emptyItems.
struct CaPool {
  X509StorePtr store;
  std::vector<X509Ptr> certs;  // the certificates added, in order
};
CaPool BuildCaPool(const std::vector<CertItem>& items, std::vector<std::size_t>* emptyItems);

// Whether one of ders (DER certificates, in order) equals byte for byte the decoded bytes
// of a PEM block of any type in the items' PEM texts.
bool PinMatches(const std::vector<std::string>& ders, const std::vector<CertItem>& items);

// What the peer-certificate callback of a context does. It lives as long as the context.
struct PeerCheck {
  bool verifyChain = true;      // run the standard chain verification first
  bool pin = false;             // then require a pinned certificate
  bool leafOnly = false;        // only the leaf takes part in the pinning (nothing verified it)
  std::vector<CertItem> items;  // the CA files' texts
  std::string failure;          // the error text of a failed pinning check
};

// Who builds a TLS side. A start ends the process with exit status 2 on an invalid custom
// text, as it always has; a reload gets the message back as the build's error, so that
// nothing changes.
enum class BuildFor { Start, Reload };

// What both TLS sides of a tunnel hold: the context, the certificate pairs it offers (in the
// configuration's order) and the peer check its verification points to.
struct TlsSide {
  SslCtxPtr ctx;
  std::vector<CertKey> certs;
  PeerCheck check;
};

// The steps both sides take alike, the listen side (server true) of tunnel or its connect side.
// A new context in side.ctx, and every pair that opens appended to side.certs; failed is told
// of each pair that does not (its index and why), and the side decides what it says.
Error StartSide(TlsSide& side, const Tunnel& tunnel, bool server,
                const std::function<void(std::size_t, const Error&)>& failed);
// The side's custom text applied to its context, after everything else the side set. An
// invalid text ends a start (exit status 2) and fails a reload, with the same words.
Result<TlsSettings> FinishSide(TlsSide& side, const Tunnel& tunnel, bool server, BuildFor mode);

// Makes ctx seal and open session tickets with keys (shared by every instance that reads
// the same file) instead of the keys OpenSSL makes for each process.
Error InstallTicketKeys(SSL_CTX* ctx, std::shared_ptr<const TicketKeys> keys);

// Installs check as ctx's certificate verification (SSL_CTX_set_cert_verify_callback).
void InstallPeerCheck(SSL_CTX* ctx, const PeerCheck* check);

// Where a callback leaves the reason a handshake failed, read back by the stream.
void SetFailureNote(SSL* ssl, std::string* note);
void NoteFailure(SSL* ssl, std::string_view text);

}  // namespace veltrane
