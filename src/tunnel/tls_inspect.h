// What a configuration check learns about certificates without serving: their names and
// validity, whether a served chain verifies, and whether a side's context takes its pairs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/key_pair.h"
#include "config/records.h"
#include "tunnel/custom_settings.h"

namespace veltrane {

// The facts of one certificate a report shows.
struct CertFacts {
  std::string subject;             // RFC 2253 form, "CN=example.org,O=Example"
  std::string issuer;              // the same form
  std::vector<std::string> names;  // DNS names and IP addresses of the subject alternative names
  std::int64_t notBefore = 0;      // seconds since the epoch, UTC
  std::int64_t notAfter = 0;
};

CertFacts DescribeCertificate(X509* cert);

// Where a served chain (leaf first, then its intermediates) verifies.
enum class ChainTrust { CaFiles, SystemStore, None };

struct ChainVerdict {
  ChainTrust trust = ChainTrust::None;
  std::string reason;  // why it verified nowhere: the verification error against each store
};

// Verifies the chain as a peer would, for a TLS server (server) or a TLS client certificate:
// first against the certificates of caItems when there are any, then against the system's
// trust store. Validity dates take part, so an expired certificate verifies nowhere.
ChainVerdict VerifyServedChain(const KeyPair& pair, const std::vector<CertItem>& caItems, bool server);

// Whether each certificate of the chain is issued by the one after it.
bool InIssuingOrder(const KeyPair& pair);

// A context of the side (server or client) with the settings applied; an error when the TLS
// library refuses them.
Result<SslCtxPtr> ContextWith(const TlsSettings& settings, bool server);

// Whether the context takes the pair as its certificate (key size and signature against its
// security level, key and certificate together).
Error TakesPair(SSL_CTX* ctx, const KeyPair& pair);

// The time of day as "2027-01-03 11:00:00 UTC".
std::string UtcText(std::int64_t seconds);

}  // namespace veltrane
