// The test PKI of the TLS unit tests: certificates and keys made in memory (a CA, leaves it
// issues, self-signed ones, with the validity a test needs), contexts on them, an in-memory
// handshake, and the wait a relay makes on a TLS stream.
#pragma once

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <functional>
#include <string>

#include "base/openssl_handles.h"
#include "tunnel/asio_common.h"
#include "tunnel/tls_context.h"
#include "tunnel/tls_stream.h"

namespace veltrane {

inline EvpPkeyPtr makeKey(bool rsa = false) { return EvpPkeyPtr(rsa ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256")); }

inline void addExt(X509* x, X509* issuer, int nid, const char* value) {
  X509V3_CTX v;
  X509V3_set_ctx_nodb(&v);
  X509V3_set_ctx(&v, issuer, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v, nid, value);
  ASSERT_NE(ext, nullptr);
  X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for cn (also its DNS name), signed by issuer (self-signed when null), valid
// from notBefore to notAfter seconds from now (an hour ago to a day ahead unless told).
inline X509Ptr makeCert(const std::string& cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, bool ca = false,
                 long notBefore = -3600, long notAfter = 86400) {
  static std::atomic<long> serial{1};
  X509Ptr x(X509_new());
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), serial++);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), notBefore);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), notAfter);
  X509_set_pubkey(x.get(), key);
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(x.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer != nullptr ? issuer : x.get();
  addExt(x.get(), signer, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
  if (ca) addExt(x.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  if (!ca) addExt(x.get(), signer, NID_subject_alt_name, ("DNS:" + cn).c_str());
  X509_sign(x.get(), issuerKey != nullptr ? issuerKey : key, EVP_sha256());
  return x;
}

inline std::string pemOf(X509* x) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), x);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

inline std::string keyPemOf(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

inline std::string certDer(X509* x) {
  unsigned char* buf = nullptr;
  int len = i2d_X509(x, &buf);
  std::string der(reinterpret_cast<char*>(buf), static_cast<std::size_t>(len));
  OPENSSL_free(buf);
  return der;
}

// A small PKI shared by the tests: a CA, a leaf it issued, a self-signed leaf, a stranger.
struct Pki {
  EvpPkeyPtr caKey = makeKey(), leafKey = makeKey(), selfKey = makeKey(), strangerKey = makeKey();
  X509Ptr ca = makeCert("Test CA", caKey.get(), nullptr, nullptr, true);
  X509Ptr leaf = makeCert("a.test", leafKey.get(), ca.get(), caKey.get());
  X509Ptr self = makeCert("b.test", selfKey.get(), nullptr, nullptr);
  X509Ptr stranger = makeCert("c.test", strangerKey.get(), nullptr, nullptr);
};

inline const Pki& pki() {
  static const Pki p;
  return p;
}

// Waits, as the relay does, until the stream's next read (reading) or write may make progress.
inline asio::awaitable<std::error_code> waitFor(TlsStream& stream, bool reading) {
  asio::ip::tcp::socket* socket = nullptr;
  asio::socket_base::wait_type type = asio::socket_base::wait_read;
  if (std::error_code ec = stream.waitTarget(reading, socket, type)) co_return ec;
  auto [ec] = co_await socket->async_wait(type, kNoThrow);
  co_return ec;
}

// ---- in-memory handshakes ------------------------------------------------------------

inline SslCtxPtr serverCtx(const TlsSettings& s = {}, X509* cert = pki().leaf.get(), EVP_PKEY* key = pki().leafKey.get()) {
  auto [ctx, err] = NewContext(true);
  EXPECT_FALSE(err) << err.text;
  SSL_CTX_use_certificate(ctx.get(), cert);
  SSL_CTX_use_PrivateKey(ctx.get(), key);
  EXPECT_FALSE(ApplyToContext(s, ctx.get(), true));
  return std::move(ctx);
}

inline SslCtxPtr clientCtx(const TlsSettings& s = {}) {
  auto [ctx, err] = NewContext(false);
  EXPECT_FALSE(err) << err.text;
  EXPECT_FALSE(ApplyToContext(s, ctx.get(), false));
  return std::move(ctx);
}

struct Session {
  SslPtr client, server;
  bool ok = false;
};

// Runs both ends of a handshake over a BIO pair until both finish or one fails.
inline Session handshakeInMemory(SSL_CTX* server, SSL_CTX* client, const std::function<void(SSL*)>& prepareClient = {}) {
  Session s{SslPtr(SSL_new(client)), SslPtr(SSL_new(server))};
  BIO* cb = nullptr;
  BIO* sb = nullptr;
  BIO_new_bio_pair(&cb, 0, &sb, 0);
  SSL_set_bio(s.client.get(), cb, cb);
  SSL_set_bio(s.server.get(), sb, sb);
  SSL_set_connect_state(s.client.get());
  SSL_set_accept_state(s.server.get());
  if (prepareClient) prepareClient(s.client.get());
  bool cdone = false, sdone = false;
  for (int round = 0; round < 20 && !(cdone && sdone); ++round) {
    for (auto [ssl, done] : {std::pair{s.client.get(), &cdone}, std::pair{s.server.get(), &sdone}}) {
      if (*done) continue;
      int r = SSL_do_handshake(ssl);
      if (r == 1) {
        *done = true;
        continue;
      }
      int e = SSL_get_error(ssl, r);
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
        ERR_clear_error();
        return s;
      }
    }
  }
  // A TLS 1.3 server may still refuse the client's certificate after the client is done:
  // an exchange of application data settles it.
  char byte = 'x';
  std::size_t n = 0;
  if (cdone && sdone && SSL_write_ex(s.client.get(), &byte, 1, &n) == 1 && SSL_read_ex(s.server.get(), &byte, 1, &n) == 1)
    s.ok = true;
  ERR_clear_error();
  return s;
}

inline std::string alpnOf(SSL* ssl) {
  const unsigned char* p = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(ssl, &p, &len);
  return std::string(reinterpret_cast<const char*>(p), len);
}

}  // namespace veltrane
