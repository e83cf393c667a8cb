// Building a certificate-and-key pair from PEM texts and a pass phrase.
#pragma once

#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/openssl_handles.h"

namespace veltrane {

// The certificate chain in order (leaf first) and the private key of the leaf.
struct KeyPair {
  std::vector<X509Ptr> chain;
  EvpPkeyPtr key;
};

// The wrong pass phrase error text, recognised by the loader.
inline constexpr std::string_view kWrongPassphrase = "x509: decryption password incorrect";

// Builds the pair: the first PEM block of keyPem (legacy DEK-Info or encrypted PKCS #8
// keys decrypted with passphrase), every CERTIFICATE block of certPem as the chain. The key
// is unlocked first, so a wrong pass phrase gives exactly kWrongPassphrase whatever certPem
// holds; other failures come with their own texts.
Result<KeyPair> X509KeyPair(std::string_view certPem, std::string_view keyPem, std::string_view passphrase);

// Every "CERTIFICATE" block without headers of pem that parses as an X.509 certificate, in
// order; other blocks and unparsable certificates are skipped.
std::vector<X509Ptr> CertificatesFromPem(std::string_view pem);

// Whether pem holds at least one certificate as CertificatesFromPem finds them.
bool HoldsCertificate(std::string_view pem);

}  // namespace veltrane
