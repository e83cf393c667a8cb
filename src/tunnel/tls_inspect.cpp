// Certificate facts, chain verification and context trials for the configuration check.
#include "tunnel/tls_inspect.h"

#include <arpa/inet.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>

#include "tunnel/tls_context.h"

namespace veltrane {
namespace {

using GeneralNamesPtr = std::unique_ptr<GENERAL_NAMES, OsslFree<&GENERAL_NAMES_free>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, OsslFree<&X509_STORE_CTX_free>>;

// Prints through a memory BIO. A null name and a failed print both give an empty string, so the
// caller cannot tell them from an empty name.
std::string nameText(const X509_NAME* name) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || name == nullptr) return {};
  // RFC 2253 order without the multi-byte escapes, so names in UTF-8 read as they are.
  if (X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) < 0) {
    ERR_clear_error();
    return {};
  }
  char* data = nullptr;
  // data points into the BIO's own buffer, which has no terminating NUL, so the text is copied by
  // length before the BIO goes.
  long len = BIO_get_mem_data(bio.get(), &data);
  return len > 0 ? std::string(data, static_cast<std::size_t>(len)) : std::string();
}

// Seconds since the epoch. A missing or unreadable time gives 0, the same value as the start of
// 1970.
std::int64_t secondsOf(const ASN1_TIME* t) {
  std::tm tm{};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return 0;
  return static_cast<std::int64_t>(::timegm(&tm));
}

std::string ipText(const ASN1_OCTET_STRING* ip) {
  char buf[INET6_ADDRSTRLEN] = {};
  const unsigned char* bytes = ASN1_STRING_get0_data(ip);
  int len = ASN1_STRING_length(ip);
  if (len == 4 && ::inet_ntop(AF_INET, bytes, buf, sizeof buf) != nullptr) return buf;
  if (len == 16 && ::inet_ntop(AF_INET6, bytes, buf, sizeof buf) != nullptr) return buf;
  return "(IP address of " + std::to_string(len) + " bytes)";
}

// Verifies leaf with the chain's other certificates as intermediates against store; the
// verification error's text, or empty on success.
std::string verifyAgainst(X509_STORE* store, const KeyPair& pair, bool server) {
  // X509StackFree releases the certificates along with the stack although pair still owns them, so
  // a return between the pushes and the emptying below would free them twice.
  X509StackPtr untrusted(sk_X509_new_null());
  if (!untrusted) return "out of memory";
  for (std::size_t i = 1; i < pair.chain.size(); ++i) sk_X509_push(untrusted.get(), pair.chain[i].get());
  StoreCtxPtr ctx(X509_STORE_CTX_new());
  std::string why;
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store, pair.chain.front().get(), untrusted.get()) != 1) {
    why = TakeOpensslError().text;
  } else {
    // The chain must suit the role its side plays: a listening side presents it as a server, a
    // connecting side as a client.
    X509_STORE_CTX_set_purpose(ctx.get(), server ? X509_PURPOSE_SSL_SERVER : X509_PURPOSE_SSL_CLIENT);
    if (X509_verify_cert(ctx.get()) != 1) {
      why = X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get()));
    }
  }
  // The stack only borrowed the certificates: empty it before it is freed.
  while (sk_X509_num(untrusted.get()) > 0) sk_X509_pop(untrusted.get());
  ERR_clear_error();
  return why;
}

}  // namespace

CertFacts DescribeCertificate(X509* cert) {
  CertFacts f;
  if (cert == nullptr) return f;
  f.subject = nameText(X509_get_subject_name(cert));
  f.issuer = nameText(X509_get_issuer_name(cert));
  f.notBefore = secondsOf(X509_get0_notBefore(cert));
  f.notAfter = secondsOf(X509_get0_notAfter(cert));
  // Null when the certificate has no such extension or it cannot be decoded; the loop then does
  // not run.
  GeneralNamesPtr names(static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(names.get(), i);
    if (g->type == GEN_DNS) {
      const ASN1_IA5STRING* dns = g->d.dNSName;
      // Taken by length, so a NUL byte inside the name stays visible instead of cutting it short.
      f.names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                           static_cast<std::size_t>(ASN1_STRING_length(dns)));
    } else if (g->type == GEN_IPADD) {
      f.names.push_back(ipText(g->d.iPAddress));
    }
  }
  ERR_clear_error();
  return f;
}

// Tries the configured CA files first and the system store second, and stops at the first that
// verifies. When both fail, reason holds both texts, as in "CA files: ...; system store: ...".
ChainVerdict VerifyServedChain(const KeyPair& pair, const std::vector<CertItem>& caItems, bool server) {
  ChainVerdict v;
  if (pair.chain.empty()) {
    v.reason = "no certificate";
    return v;
  }
  if (!caItems.empty()) {
    CaPool pool = BuildCaPool(caItems, nullptr);
    if (pool.store) {
      std::string why = verifyAgainst(pool.store.get(), pair, server);
      if (why.empty()) {
        v.trust = ChainTrust::CaFiles;
        return v;
      }
      v.reason = "CA files: " + why;
    }
  }
  X509StorePtr system(X509_STORE_new());
  if (system && X509_STORE_set_default_paths(system.get()) == 1) {
    std::string why = verifyAgainst(system.get(), pair, server);
    if (why.empty()) {
      v.trust = ChainTrust::SystemStore;
      // Drops the CA files' failure noted above, so a success carries no reason.
      v.reason.clear();
      return v;
    }
    if (!v.reason.empty()) v.reason += "; ";
    v.reason += "system store: " + why;
  }
  ERR_clear_error();
  return v;
}

// Each certificate must be followed by its issuer: for leaf, intermediate, root it checks two
// pairs. X509_check_issued compares names and key identifiers, not signatures. A chain of one or
// none passes.
bool InIssuingOrder(const KeyPair& pair) {
  for (std::size_t i = 0; i + 1 < pair.chain.size(); ++i) {
    if (X509_check_issued(pair.chain[i + 1].get(), pair.chain[i].get()) != X509_V_OK) return false;
  }
  return true;
}

// Takes the same two steps as a tunnel's side, so settings OpenSSL refuses there are refused here
// too.
Result<SslCtxPtr> ContextWith(const TlsSettings& settings, bool server) {
  auto [ctx, err] = NewContext(server);
  if (err) return {nullptr, err};
  if (Error e = ApplyToContext(settings, ctx.get(), server)) return {nullptr, e};
  return {std::move(ctx), {}};
}

Error TakesPair(SSL_CTX* ctx, const KeyPair& pair) {
  if (pair.chain.empty() || !pair.key) return MakeError("no certificate or no key");
  X509StackPtr chain(sk_X509_new_null());
  if (!chain) return MakeError("out of memory");
  for (std::size_t i = 1; i < pair.chain.size(); ++i) sk_X509_push(chain.get(), pair.chain[i].get());
  ERR_clear_error();
  Error err;
  // The final 1 lets this pair replace one of the same key type already in ctx; with 0 the call
  // would fail. On success ctx holds its own references to the pair.
  if (SSL_CTX_use_cert_and_key(ctx, pair.chain.front().get(), pair.key.get(), chain.get(), 1) != 1) {
    err = TakeOpensslError();
  }
  while (sk_X509_num(chain.get()) > 0) sk_X509_pop(chain.get());  // borrowed, not owned
  return err;
}

std::string UtcText(std::int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  // Fails when the year does not fit tm; the bare number is given then. For example, 86400 gives
  // "1970-01-02 00:00:00 UTC".
  if (::gmtime_r(&t, &tm) == nullptr) return std::to_string(seconds);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return std::string(buf, n);
}

}  // namespace veltrane
