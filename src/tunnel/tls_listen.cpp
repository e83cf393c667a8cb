// The TLS listening side: one server context per tunnel, the certificate choice per
// handshake, the client-authentication modes and the pinning of client certificates.
#include "tunnel/tls_listen.h"

#include <openssl/x509v3.h>

#include <string>
#include <vector>

#include "base/globals.h"
#include "base/messages.h"
#include "base/status.h"
#include "base/text.h"
#include "tunnel/tls_context.h"

namespace veltrane {

struct TlsServer : TlsSide {};

namespace {

constexpr long kMaxClientChain = 32 * 1024;
constexpr int kMaxVerifyDepth = 8;

enum class ClientAuth { None, Request, Any, Optional, Required };

struct AuthName {
  std::string_view name;
  ClientAuth mode;
};
constexpr AuthName kAuthNames[] = {
    {"request", ClientAuth::Request},   {"any", ClientAuth::Any}, {"optional", ClientAuth::Optional},
    {"required", ClientAuth::Required}, {"no", ClientAuth::None}, {"", ClientAuth::None},
};

// Whether the client's hello allows this pair: a signature scheme for its key (and, below
// TLS 1.3, its curve and a cipher suite of both sides that authenticates with it).
bool clientSupports(SSL* ssl, const CertKey& ck) {
  int flags = SSL_check_chain(ssl, ck.leaf.get(), ck.key.get(), ck.chain.get());
  if (SSL_version(ssl) >= TLS1_3_VERSION) return (flags & CERT_PKEY_EE_SIGNATURE) != 0;
  if ((flags & CERT_PKEY_SIGN) == 0 || (flags & CERT_PKEY_EE_PARAM) == 0) return false;
  int keyType = EVP_PKEY_get_base_id(ck.key.get());
  int auth = keyType == EVP_PKEY_RSA || keyType == EVP_PKEY_RSA_PSS ? NID_auth_rsa : NID_auth_ecdsa;
  STACK_OF(SSL_CIPHER)* offered = SSL_get_client_ciphers(ssl);
  STACK_OF(SSL_CIPHER)* ours = SSL_get_ciphers(ssl);
  for (int i = 0; i < sk_SSL_CIPHER_num(offered); ++i) {
    const SSL_CIPHER* c = sk_SSL_CIPHER_value(offered, i);
    if (SSL_CIPHER_get_auth_nid(c) != auth) continue;
    for (int j = 0; j < sk_SSL_CIPHER_num(ours); ++j)
      if (SSL_CIPHER_get_id(sk_SSL_CIPHER_value(ours, j)) == SSL_CIPHER_get_id(c)) return true;
  }
  return false;
}

// Chooses the certificate of one handshake: the first whose names match the client's
// server name and whose key the client supports, else the first it supports, else the first.
int chooseCertificate(SSL* ssl, void* arg) {
  const auto* server = static_cast<const TlsServer*>(arg);
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  const CertKey* chosen = nullptr;
  const CertKey* firstSupported = nullptr;
  for (const CertKey& ck : server->certs) {
    if (!clientSupports(ssl, ck)) continue;
    if (firstSupported == nullptr) firstSupported = &ck;
    if (name != nullptr && X509_check_host(ck.leaf.get(), name, 0, 0, nullptr) == 1) {
      chosen = &ck;
      break;
    }
  }
  if (chosen == nullptr) chosen = firstSupported != nullptr ? firstSupported : &server->certs.front();
  ERR_clear_error();
  if (SSL_use_cert_and_key(ssl, chosen->leaf.get(), chosen->key.get(), chosen->chain.get(), 1) != 1) return 0;
  return 1;
}

}  // namespace

Result<std::shared_ptr<TlsServer>> buildTlsServer(const Tunnel& tunnel, std::shared_ptr<const TicketKeys> ticketKeys,
                                                  BuildFor build) {
  const TCPListen& listen = tunnel.Listen;
  auto server = std::make_shared<TlsServer>();
  Error serr = StartSide(*server, tunnel, true, [&listen](std::size_t i, const Error& err) {
    CheckError(err, false, -1, options.mono, Text(Message::LoadServerCertificate), {(*listen.Certs)[i].CertFile});
  });
  if (serr) return {nullptr, serr};
  SSL_CTX* c = server->ctx.get();

  std::string authText = ToLower(listen.ClientAuth);
  ClientAuth mode = ClientAuth::None;
  bool known = false;
  for (const AuthName& a : kAuthNames) {
    if (a.name == authText) {
      mode = a.mode;
      known = true;
    }
  }
  if (!known) {
    // Any other value asks for no certificate; a misspelling would silently turn client
    // authentication off, so the operator hears of it.
    OutputError(false, -1, options.mono,
                "Tunnel %s client-auth \"%s\" is not a known mode; clients are not asked for a certificate.",
                {Name(tunnel), listen.ClientAuth});
  }

  if (listen.CADatas && !listen.CADatas->empty()) {
    std::vector<std::size_t> empty;
    CaPool pool = BuildCaPool(*listen.CADatas, &empty);
    for (std::size_t i : empty)
      OutputError(false, -1, options.mono, Text(Message::LoadCaCertificateFile), {(*listen.CADatas)[i].CertFile});
    if (!pool.store) return {nullptr, TakeOpensslError()};
    for (const X509Ptr& ca : pool.certs) SSL_CTX_add_client_CA(c, ca.get());  // the acceptable CA names
    SSL_CTX_set_cert_store(c, pool.store.release());
  } else {
    UseSystemTrustStore(c);
  }

  PeerCheck& check = server->check;
  check.pin = listen.ClientVerify == "cert";
  check.verifyChain = mode == ClientAuth::Optional || mode == ClientAuth::Required;
  check.leafOnly = !check.verifyChain;
  if (check.pin && listen.CADatas) check.items = *listen.CADatas;
  check.failure = "Failed to verify client certificate";
  int verifyMode = SSL_VERIFY_NONE;
  if (mode != ClientAuth::None) {
    verifyMode = SSL_VERIFY_PEER;
    // With pinning, a client without a certificate can match nothing and fails.
    if (mode == ClientAuth::Any || mode == ClientAuth::Required || check.pin) verifyMode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    InstallPeerCheck(c, &check);
  }
  SSL_CTX_set_verify(c, verifyMode, nullptr);
  // What a client's certificate chain may cost before it is trusted: real chains have a
  // leaf and a few intermediates of some KiB each; a longer one is refused before it is
  // parsed in full or verified link by link.
  SSL_CTX_set_max_cert_list(c, kMaxClientChain);
  SSL_CTX_set_verify_depth(c, kMaxVerifyDepth);
  // Sessions resume only within this context; OpenSSL refuses to resume a verified
  // client's session without an identifier for it.
  static constexpr unsigned char kSessionContext[] = "veltrane";
  SSL_CTX_set_session_id_context(c, kSessionContext, sizeof kSessionContext - 1);
  if (ticketKeys) {
    // Shared keys would let a session made under one listener's client authentication
    // resume on a listener that asks for another. Sessions resume only where the client
    // was (or would be) checked the same way, on this instance or another.
    std::string context = "veltrane";
    for (std::string_view part : {std::string_view(authText), std::string_view(listen.ClientVerify)}) {
      context += '\0';
      context += part;
    }
    if (listen.CADatas)
      for (const CertItem& ca : *listen.CADatas) {
        context += '\0';
        context += ca.CertPem;
      }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    ERR_clear_error();
    if (EVP_Digest(context.data(), context.size(), digest, &length, EVP_sha256(), nullptr) != 1 ||
        SSL_CTX_set_session_id_context(c, digest, length) != 1)
      return {nullptr, TakeOpensslError()};
    if (Error err = InstallTicketKeys(c, std::move(ticketKeys))) return {nullptr, err};
  }

  if (Error err = FinishSide(*server, tunnel, true, build).err) return {nullptr, err};

  if (server->certs.empty()) return {nullptr, MakeError("no server certificate could be loaded")};
  if (server->certs.size() == 1) {
    // Nothing to choose between: the context holds the certificate, and no handshake pays
    // for the choice.
    const CertKey& only = server->certs.front();
    if (SSL_CTX_use_cert_and_key(c, only.leaf.get(), only.key.get(), only.chain.get(), 1) != 1)
      return {nullptr, TakeOpensslError()};
  } else {
    SSL_CTX_set_cert_cb(c, &chooseCertificate, server.get());
  }
  return {std::move(server), {}};
}

SSL_CTX* ContextOf(const TlsServer& server) { return server.ctx.get(); }

TlsStream acceptTls(asio::ip::tcp::socket socket, const std::shared_ptr<TlsServer>& server) {
  return TlsStream::Server(std::move(socket), server ? server->ctx.get() : nullptr, server);
}

}  // namespace veltrane
