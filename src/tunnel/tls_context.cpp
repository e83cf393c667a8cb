// OpenSSL contexts from TlsSettings, certificate pools and the peer-certificate check.
#include "tunnel/tls_context.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <unordered_map>

#include "base/globals.h"
#include "base/status.h"
#include "config/pem.h"

namespace veltrane {
namespace {

constexpr std::uint16_t kTls12 = 0x0303;
constexpr std::uint16_t kTls13 = 0x0304;
constexpr char kDefaultGroups[] = "X25519:P-256:P-384";

// What a context carries beyond OpenSSL's own settings, freed with the context.
struct ContextExtras {
  std::vector<std::string> serverProtos;  // ALPN, in the server's order of preference
  bool fullRecords = false;
  std::shared_ptr<const TicketKeys> ticketKeys;  // shared session ticket keys, when configured
};

void freeExtras(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<ContextExtras*>(ptr); }

int extrasIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, &freeExtras);
  return index;
}

int noteIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

ContextExtras* extrasOf(SSL_CTX* ctx) {
  auto* extras = static_cast<ContextExtras*>(SSL_CTX_get_ex_data(ctx, extrasIndex()));
  if (extras == nullptr) {
    extras = new ContextExtras;
    if (SSL_CTX_set_ex_data(ctx, extrasIndex(), extras) != 1) {
      delete extras;
      return nullptr;
    }
  }
  return extras;
}

// Picks, in the server's order, the first protocol the client offers. When the server
// lists protocols and none is in common the handshake fails (no_application_protocol).
int selectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen,
               void* arg) {
  const auto* extras = static_cast<const ContextExtras*>(arg);
  for (const std::string& want : extras->serverProtos) {
    for (unsigned i = 0; i < inlen;) {
      unsigned len = in[i];
      if (i + 1 + len > inlen) break;
      if (len == want.size() && std::equal(want.begin(), want.end(), in + i + 1)) {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(len);
        return SSL_TLSEXT_ERR_OK;
      }
      i += 1 + len;
    }
  }
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

// The wire form of an ALPN list; names the wire form cannot carry (empty, or longer
// than 255 bytes) are left out, since no peer could ever select them.
std::string alpnWire(const std::vector<std::string>& protos) {
  std::string wire;
  for (const std::string& p : protos) {
    if (p.empty() || p.size() > 255) continue;
    wire += static_cast<char>(p.size());
    wire += p;
  }
  return wire;
}

const std::unordered_map<std::uint16_t, std::string>& opensslCiphers() {
  static const auto table = [] {
    std::unordered_map<std::uint16_t, std::string> names;
    SslCtxPtr ctx(SSL_CTX_new(TLS_method()));
    if (!ctx) return names;
    SSL_CTX_set_security_level(ctx.get(), 0);
    if (SSL_CTX_set_cipher_list(ctx.get(), "ALL:COMPLEMENTOFALL") != 1) {
      ERR_clear_error();
      return names;
    }
    STACK_OF(SSL_CIPHER)* list = SSL_CTX_get_ciphers(ctx.get());
    for (int i = 0; i < sk_SSL_CIPHER_num(list); ++i) {
      const SSL_CIPHER* c = sk_SSL_CIPHER_value(list, i);
      auto id = static_cast<std::uint16_t>(SSL_CIPHER_get_protocol_id(c));
      if ((id >> 8) == 0x13) continue;  // TLS 1.3 suites are configured apart and stay untouched
      names.emplace(id, SSL_CIPHER_get_name(c));
    }
    return names;
  }();
  return table;
}

// Sets up the ticket cipher (AES-256-CBC) and MAC (HMAC-SHA256) under key; false when
// OpenSSL refuses.
bool initTicketCrypto(const TicketKey& key, const unsigned char* iv, EVP_CIPHER_CTX* cipher, EVP_MAC_CTX* mac,
                      bool encrypt) {
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
  if (EVP_MAC_init(mac, key.hmac.data(), key.hmac.size(), params) != 1) return false;
  int ok = encrypt ? EVP_EncryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, key.aes.data(), iv)
                   : EVP_DecryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, key.aes.data(), iv);
  return ok == 1;
}

// OpenSSL's ticket key callback for shared keys. A new ticket is sealed under the first key
// with a fresh IV. A ticket is opened under the key its name finds; one under an older key
// is renewed under the first, and one under no key of the set leads to a full handshake. A
// TLS 1.3 ticket is renewed under any key: it is for one use (OpenSSL's client drops a session
// once it has resumed), so a resumption that brought no new one would make that client's next
// connection a full handshake. OpenSSL's own keys renew every TLS 1.3 ticket too.
int ticketKeyCallback(SSL* ssl, unsigned char* name, unsigned char* iv, EVP_CIPHER_CTX* cipher, EVP_MAC_CTX* mac,
                      int encrypt) {
  const auto* extras = static_cast<const ContextExtras*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), extrasIndex()));
  if (extras == nullptr || !extras->ticketKeys || extras->ticketKeys->keys.empty()) return 0;
  const std::vector<TicketKey>& keys = extras->ticketKeys->keys;
  if (encrypt == 1) {
    const TicketKey& key = keys.front();
    const int ivLength = EVP_CIPHER_get_iv_length(EVP_aes_256_cbc());
    if (RAND_bytes(iv, ivLength) != 1) return -1;
    std::copy(key.name.begin(), key.name.end(), name);
    return initTicketCrypto(key, iv, cipher, mac, true) ? 1 : -1;
  }
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (!std::equal(keys[i].name.begin(), keys[i].name.end(), name)) continue;
    if (!initTicketCrypto(keys[i], iv, cipher, mac, false)) return -1;
    return i == 0 && SSL_version(ssl) < TLS1_3_VERSION ? 1 : 2;
  }
  return 0;
}

std::string derOf(X509* cert) {
  unsigned char* buf = nullptr;
  int len = i2d_X509(cert, &buf);
  if (len <= 0) return {};
  std::string der(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(len));
  OPENSSL_free(buf);
  return der;
}

bool contains(STACK_OF(X509) * chain, X509* cert) {
  for (int i = 0; i < sk_X509_num(chain); ++i)
    if (X509_cmp(sk_X509_value(chain, i), cert) == 0) return true;
  return false;
}

int verifyPeer(X509_STORE_CTX* xs, void* arg) {
  const auto* check = static_cast<const PeerCheck*>(arg);
  if (check->verifyChain && X509_verify_cert(xs) <= 0) return 0;
  if (!check->pin) return 1;

  // The certificates that may match, in the order the peer presented them: the leaf
  // alone where nothing verified the chain, else those the verified chain is made of.
  std::vector<X509*> candidates;
  X509* leaf = X509_STORE_CTX_get0_cert(xs);
  if (leaf != nullptr) candidates.push_back(leaf);
  if (!check->leafOnly) {
    STACK_OF(X509)* presented = X509_STORE_CTX_get0_untrusted(xs);
    STACK_OF(X509)* verified = X509_STORE_CTX_get0_chain(xs);
    for (int i = 0; i < sk_X509_num(presented); ++i) {
      X509* c = sk_X509_value(presented, i);
      if (leaf != nullptr && X509_cmp(c, leaf) == 0) continue;
      if (check->verifyChain && !contains(verified, c)) continue;
      candidates.push_back(c);
    }
  }
  std::vector<std::string> ders;
  ders.reserve(candidates.size());
  for (X509* c : candidates) ders.push_back(derOf(c));
  if (PinMatches(ders, check->items)) return 1;

  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(xs, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (ssl != nullptr) NoteFailure(ssl, check->failure);
  X509_STORE_CTX_set_error(xs, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

}  // namespace

CertKey::~CertKey() = default;

void InitTlsLibrary() { OPENSSL_init_ssl(OPENSSL_INIT_LOAD_CONFIG, nullptr); }

std::vector<std::string> TrustStorePaths() {
  std::vector<std::string> paths;
  auto fromEnv = [](const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return std::string(v != nullptr && *v != '\0' ? v : fallback);
  };
  paths.push_back(fromEnv(X509_get_default_cert_file_env(), X509_get_default_cert_file()));
  // The directory variable is a list, like PATH.
  std::string dirs = fromEnv(X509_get_default_cert_dir_env(), X509_get_default_cert_dir());
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    if (end > start) paths.push_back(dirs.substr(start, end - start));
    start = end + 1;
  }
  return paths;
}

namespace {

// The preloaded store, set once on the main thread before the workers start and kept for the
// life of the process; the contexts take references of their own.
std::atomic<X509_STORE*> preloadedStore{nullptr};

}  // namespace

void PreloadSystemTrustStore() {
  if (preloadedStore.load(std::memory_order_acquire) != nullptr) return;
  X509StorePtr store(X509_STORE_new());
  if (!store) {
    ERR_clear_error();
    return;
  }
  auto load = [&store](const std::filesystem::path& file) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(file, ec)) X509_STORE_load_file(store.get(), file.c_str());
  };
  for (const std::string& path : TrustStorePaths()) {
    std::error_code ec;
    if (!std::filesystem::is_directory(path, ec)) {
      load(path);
      continue;
    }
    // The hashed names are links to the same certificates: a second copy adds nothing.
    for (const auto& entry : std::filesystem::directory_iterator(path, ec)) load(entry.path());
  }
  // A file that is no certificate (a README, a CRL of another format) only adds nothing.
  ERR_clear_error();
  preloadedStore.store(store.release(), std::memory_order_release);
}

void UseSystemTrustStore(SSL_CTX* ctx) {
  if (X509_STORE* store = preloadedStore.load(std::memory_order_acquire)) {
    SSL_CTX_set1_cert_store(ctx, store);
    return;
  }
  if (SSL_CTX_set_default_verify_paths(ctx) != 1) ERR_clear_error();
}

Result<SslCtxPtr> NewContext(bool server) {
  ERR_clear_error();
  SslCtxPtr ctx(SSL_CTX_new(server ? TLS_server_method() : TLS_client_method()));
  if (!ctx) return {nullptr, TakeOpensslError()};
  SSL_CTX_set_mode(ctx.get(),
                   SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
  // One handshake per connection: a renegotiation would run a second one in the middle
  // of the relay.
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION);
  // Read ahead into a buffer of several records: fewer reads from the socket on bulk transfer.
  SSL_CTX_set_read_ahead(ctx.get(), 1);
  SSL_CTX_set_default_read_buffer_len(ctx.get(), kReadBuffer);
  // A server stream reads its client's handshake into a buffer of one record (TlsStream::Server),
  // so that a client nobody has authenticated yet cannot make it hold more.
  // One TLS 1.3 ticket per handshake instead of OpenSSL's two: a client resumes with one,
  // and each ticket costs the server a serialised, encrypted session and a record.
  if (server) SSL_CTX_set_num_tickets(ctx.get(), 1);
  // Only groups with cheap key exchange unless the settings name others: a peer that
  // offers nothing but a large finite-field group would otherwise cost this side many
  // milliseconds of CPU per handshake on its word alone.
  if (SSL_CTX_set1_groups_list(ctx.get(), kDefaultGroups) != 1) return {nullptr, TakeOpensslError()};
  if (extrasOf(ctx.get()) == nullptr) return {nullptr, TakeOpensslError()};
  return {std::move(ctx), {}};
}

Error ApplyToContext(const TlsSettings& s, SSL_CTX* ctx, bool server) {
  ERR_clear_error();
  ContextExtras* extras = extrasOf(ctx);
  if (extras == nullptr) return TakeOpensslError();

  // TLS 1.2 is the floor of both sides unless the custom text lowers it. OpenSSL would
  // refuse older versions anyway at its default security level, but a listener without a
  // protocol minimum refuses them with "internal error" instead of "protocol version".
  std::uint16_t minVersion = s.minVersion.value_or(kTls12);
  std::uint16_t maxVersion = s.maxVersion.value_or(kTls13);
  if (!s.cipherSuites && server) {
    // Without a list of the operator's, a listener leaves out the suites with RSA key
    // transport: they give no forward secrecy, so a stolen key would open every recorded
    // session. A configured list is taken as it stands.
    if (SSL_CTX_set_cipher_list(ctx, "DEFAULT:!kRSA") != 1) return TakeOpensslError();
  } else if (s.cipherSuites) {
    std::string list = CipherListFor(*s.cipherSuites);
    if (list.empty()) {
      // None of the suites exists here: nothing below TLS 1.3 can be negotiated.
      minVersion = std::max(minVersion, kTls13);
    } else if (SSL_CTX_set_cipher_list(ctx, list.c_str()) != 1) {
      return TakeOpensslError();
    }
  }
  // OpenSSL serves nothing below TLS 1.2 at its default security level; an operator who
  // asks for an older minimum gets the level that lets it be served.
  if (s.minVersion && *s.minVersion < kTls12) SSL_CTX_set_security_level(ctx, 0);
  if (SSL_CTX_set_min_proto_version(ctx, minVersion) != 1) return TakeOpensslError();
  if (SSL_CTX_set_max_proto_version(ctx, maxVersion) != 1) return TakeOpensslError();

  if (s.curves && !s.curves->empty()) {
    std::vector<int> nids;
    for (std::uint16_t id : *s.curves) {
      for (const CurveName& c : curveNames) {
        if (c.group == id) nids.push_back(OBJ_sn2nid(std::string(c.openssl).c_str()));
      }
    }
    if (SSL_CTX_set1_groups(ctx, nids.data(), nids.size()) != 1) return TakeOpensslError();
  }

  if (s.nextProtos) {
    if (server) {
      extras->serverProtos = *s.nextProtos;
      if (s.nextProtos->empty())
        SSL_CTX_set_alpn_select_cb(ctx, nullptr, nullptr);
      else
        SSL_CTX_set_alpn_select_cb(ctx, &selectAlpn, extras);
    } else {
      std::string wire = alpnWire(*s.nextProtos);
      // Note the inverted result: 0 is success.
      if (SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(wire.data()),
                                  static_cast<unsigned>(wire.size())) != 0)
        return TakeOpensslError();
    }
  }

  if (s.sessionTicketsDisabled) {
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    if (server) {
      // Without tickets nothing resumes: no TLS 1.3 tickets either, and no session cache.
      SSL_CTX_set_num_tickets(ctx, 0);
      SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    }
  }
  extras->fullRecords = s.dynamicRecordSizingDisabled;
  return {};
}

bool FullRecords(const SSL_CTX* ctx) {
  const auto* extras = static_cast<const ContextExtras*>(SSL_CTX_get_ex_data(ctx, extrasIndex()));
  return extras != nullptr && extras->fullRecords;
}

std::string CipherListFor(const std::vector<std::uint16_t>& ids) {
  const auto& names = opensslCiphers();
  std::string list;
  for (std::uint16_t id : ids) {
    auto it = names.find(id);
    if (it == names.end()) continue;
    if (!list.empty()) list += ':';
    list += it->second;
  }
  return list;
}

CertKey MakeCertKey(KeyPair pair) {
  CertKey ck;
  ck.key = std::move(pair.key);
  ck.chain.reset(sk_X509_new_null());
  for (std::size_t i = 0; i < pair.chain.size(); ++i) {
    if (i == 0) {
      ck.leaf = std::move(pair.chain[0]);
    } else if (ck.chain && sk_X509_push(ck.chain.get(), pair.chain[i].get()) > 0) {
      pair.chain[i].release();  // the stack holds it now
    }
  }
  return ck;
}

CaPool BuildCaPool(const std::vector<CertItem>& items, std::vector<std::size_t>* emptyItems) {
  CaPool pool;
  pool.store.reset(X509_STORE_new());
  for (std::size_t i = 0; i < items.size(); ++i) {
    // The certificates the loader counted when it took the file as a CA file.
    std::vector<X509Ptr> certs = CertificatesFromPem(items[i].CertPem);
    if (certs.empty() && emptyItems != nullptr) emptyItems->push_back(i);
    for (X509Ptr& cert : certs) {
      if (pool.store) X509_STORE_add_cert(pool.store.get(), cert.get());  // a repeat is no failure
      pool.certs.push_back(std::move(cert));
    }
  }
  ERR_clear_error();
  return pool;
}

bool PinMatches(const std::vector<std::string>& ders, const std::vector<CertItem>& items) {
  for (const std::string& der : ders) {
    for (const CertItem& item : items) {
      std::string_view rest = item.CertPem;
      while (auto block = DecodePem(rest, &rest))
        if (block->bytes == der) return true;
    }
  }
  return false;
}

Error InstallTicketKeys(SSL_CTX* ctx, std::shared_ptr<const TicketKeys> keys) {
  ContextExtras* extras = extrasOf(ctx);
  if (extras == nullptr) return TakeOpensslError();
  extras->ticketKeys = std::move(keys);
  ERR_clear_error();
  if (SSL_CTX_set_tlsext_ticket_key_evp_cb(ctx, &ticketKeyCallback) != 1) return TakeOpensslError();
  return {};
}

void InstallPeerCheck(SSL_CTX* ctx, const PeerCheck* check) {
  SSL_CTX_set_cert_verify_callback(ctx, &verifyPeer, const_cast<PeerCheck*>(check));
}

void SetFailureNote(SSL* ssl, std::string* note) { SSL_set_ex_data(ssl, noteIndex(), note); }

void NoteFailure(SSL* ssl, std::string_view text) {
  auto* note = static_cast<std::string*>(SSL_get_ex_data(ssl, noteIndex()));
  if (note != nullptr && note->empty()) *note = text;
}

Error StartSide(TlsSide& side, const Tunnel& tunnel, bool server,
                const std::function<void(std::size_t, const Error&)>& failed) {
  auto [ctx, err] = NewContext(server);
  if (err) return err;
  side.ctx = std::move(ctx);
  const auto& pairs = server ? tunnel.Listen.Certs : tunnel.Connect.Certs;
  if (!pairs) return {};
  for (std::size_t i = 0; i < pairs->size(); ++i) {
    const CertKeyPair& pair = (*pairs)[i];
    auto [kp, kerr] = X509KeyPair(pair.CertPem, pair.KeyPem, pair.Passphrase);
    if (kerr) {
      failed(i, kerr);
      continue;
    }
    if (kp.chain.empty() || !kp.key) continue;
    side.certs.push_back(MakeCertKey(std::move(kp)));
  }
  return {};
}

Result<TlsSettings> FinishSide(TlsSide& side, const Tunnel& tunnel, bool server, BuildFor mode) {
  TlsSettings settings;
  const std::string_view format = server ? "Tunnel %s listen settings is invalid." : "Tunnel %s connect settings is invalid.";
  if (Error err = applyCustom(server ? tunnel.Listen.Custom : tunnel.Connect.Custom, settings)) {
    if (mode == BuildFor::Start) CheckError(err, true, 2, options.mono, format, {Name(tunnel)});
    // The reload's report names the tunnel itself.
    return {{}, MakeError(std::string(server ? "listen" : "connect") + " settings is invalid: " + err.text)};
  }
  if (Error err = ApplyToContext(settings, side.ctx.get(), server)) return {{}, err};
  return {std::move(settings), {}};
}

}  // namespace veltrane
