// Certificates and keys made in memory for the TLS unit tests: a CA, leaves it issues,
// self-signed ones, with the validity a test needs.
#pragma once

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <string>

#include "base/openssl_handles.h"

namespace veltrane {
namespace {

EvpPkeyPtr makeKey(bool rsa = false) { return EvpPkeyPtr(rsa ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256")); }

void addExt(X509* x, X509* issuer, int nid, const char* value) {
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
X509Ptr makeCert(const std::string& cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, bool ca = false,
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

std::string pemOf(X509* x) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), x);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

std::string keyPemOf(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

}  // namespace
}  // namespace veltrane
