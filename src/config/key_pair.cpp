// Certificate-and-key pairs from PEM texts: unlocking encrypted keys (the legacy DEK-Info form
// and encrypted PKCS #8), building the chain, and checking that the key belongs to the leaf.
#include "config/key_pair.h"

#include <openssl/crypto.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>

#include <string>
#include <utility>

#include "base/text.h"
#include "config/pem.h"

namespace veltrane {
namespace {

using Pkcs8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, OsslFree<&PKCS8_PRIV_KEY_INFO_free>>;
using X509SigPtr = std::unique_ptr<X509_SIG, OsslFree<&X509_SIG_free>>;

// Wipes a buffer that held a pass phrase or decrypted key bytes when it goes out of scope.
class Wiped {
 public:
  explicit Wiped(std::string& s) : s_(s) {}
  ~Wiped() {
    if (!s_.empty()) OPENSSL_cleanse(s_.data(), s_.size());
  }
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;

 private:
  std::string& s_;
};

struct LegacyCipher {
  std::string_view name;  // as written in the DEK-Info header, and the name to fetch
  int blockSize;
  bool legacyProvider;    // single DES lives only in OpenSSL's legacy provider
};

constexpr LegacyCipher kLegacyCiphers[] = {
    {"DES-CBC", 8, true},      {"DES-EDE3-CBC", 8, false}, {"AES-128-CBC", 16, false},
    {"AES-192-CBC", 16, false}, {"AES-256-CBC", 16, false},
};

// A library context of our own with the legacy provider, so that old single-DES keys open
// without making the legacy algorithms available to the TLS side.
struct LegacyContext {
  OSSL_LIB_CTX* ctx = OSSL_LIB_CTX_new();
  OSSL_PROVIDER* provider = ctx ? OSSL_PROVIDER_load(ctx, "legacy") : nullptr;
  ~LegacyContext() {
    if (provider) OSSL_PROVIDER_unload(provider);
    OSSL_LIB_CTX_free(ctx);
  }
};

using EvpCipherPtr = std::unique_ptr<EVP_CIPHER, OsslFree<&EVP_CIPHER_free>>;

EvpCipherPtr fetchCipher(const LegacyCipher& c) {
  if (!c.legacyProvider) return EvpCipherPtr(EVP_CIPHER_fetch(nullptr, std::string(c.name).c_str(), nullptr));
  static LegacyContext legacy;  // loaded once, thread-safe by the language
  if (legacy.provider == nullptr) return nullptr;
  return EvpCipherPtr(EVP_CIPHER_fetch(legacy.ctx, std::string(c.name).c_str(), nullptr));
}

Error wrongPassphrase() { return MakeError(std::string(kWrongPassphrase)); }

// Decrypts the contents of a block written with the legacy PEM encryption: the DEK-Info
// header gives the cipher and the IV, and the key comes from the pass phrase through
// EVP_BytesToKey with MD5, the first 8 bytes of the IV as salt and one iteration.
Result<std::string> decryptLegacy(const std::string& dekInfo, const std::string& data, std::string_view passphrase) {
  std::size_t comma = dekInfo.find(',');
  if (comma == std::string::npos) return {{}, MakeError("x509: malformed DEK-Info header")};
  std::string_view mode = std::string_view(dekInfo).substr(0, comma);
  std::string_view hexIv = std::string_view(dekInfo).substr(comma + 1);
  const LegacyCipher* found = nullptr;
  for (const auto& c : kLegacyCiphers) {
    if (c.name == mode) found = &c;
  }
  if (found == nullptr) return {{}, MakeError("x509: unknown encryption mode")};
  if (hexIv.size() % 2 != 0) return {{}, MakeError("x509: malformed IV in DEK-Info header")};
  std::string iv;
  for (std::size_t i = 0; i < hexIv.size(); i += 2) {
    int hi = HexDigitValue(hexIv[i]);
    int lo = HexDigitValue(hexIv[i + 1]);
    if (hi < 0 || lo < 0) return {{}, MakeError("x509: malformed IV in DEK-Info header")};
    iv.push_back(static_cast<char>(hi * 16 + lo));
  }
  if (static_cast<int>(iv.size()) != found->blockSize) return {{}, MakeError("x509: incorrect IV size")};
  if (data.empty() || data.size() % static_cast<std::size_t>(found->blockSize) != 0) {
    return {{}, MakeError("x509: encrypted PEM data is not a multiple of the block size")};
  }

  ERR_clear_error();
  EvpCipherPtr fetched = fetchCipher(*found);
  if (!fetched) return {{}, TakeOpensslError("x509: cipher " + std::string(found->name) + " is not available")};
  const EVP_CIPHER* cipher = fetched.get();
  unsigned char key[EVP_MAX_KEY_LENGTH];
  const auto* salt = reinterpret_cast<const unsigned char*>(iv.data());
  if (EVP_BytesToKey(cipher, EVP_md5(), salt, reinterpret_cast<const unsigned char*>(passphrase.data()),
                     static_cast<int>(passphrase.size()), 1, key, nullptr) <= 0) {
    OPENSSL_cleanse(key, sizeof key);
    return {{}, TakeOpensslError("x509: cannot derive the key from the pass phrase")};
  }
  EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  std::string plain(data.size() + static_cast<std::size_t>(found->blockSize), '\0');
  int outLen = 0;
  int finalLen = 0;
  // The padding is checked below: a bad one is the sign of a wrong pass phrase.
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, key, salt) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
            EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &outLen,
                              reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size())) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + outLen, &finalLen) == 1;
  OPENSSL_cleanse(key, sizeof key);
  if (!ok) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return {{}, TakeOpensslError("x509: cannot decrypt the key")};
  }
  plain.resize(static_cast<std::size_t>(outLen + finalLen));
  std::size_t last = static_cast<unsigned char>(plain.back());
  bool padOk = last > 0 && last <= static_cast<std::size_t>(found->blockSize) && last <= plain.size();
  for (std::size_t i = 0; padOk && i < last; ++i) {
    padOk = static_cast<unsigned char>(plain[plain.size() - 1 - i]) == last;
  }
  if (!padOk) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return {{}, wrongPassphrase()};
  }
  OPENSSL_cleanse(plain.data() + plain.size() - last, last);
  plain.resize(plain.size() - last);
  return {std::move(plain), {}};
}

// Whether der is exactly one DER SEQUENCE (tag, definite length, contents), as every
// decrypted private key is. A wrong pass phrase yields valid padding about once in 256
// tries; its bytes are then noise that is not such a SEQUENCE.
bool isOneDerSequence(const std::string& der) {
  if (der.size() < 2 || static_cast<unsigned char>(der[0]) != 0x30) return false;
  std::size_t lenByte = static_cast<unsigned char>(der[1]);
  std::size_t header = 2;
  std::size_t length = lenByte;
  if (lenByte & 0x80) {
    std::size_t count = lenByte & 0x7F;
    if (count == 0 || count > 4 || der.size() < 2 + count) return false;
    length = 0;
    for (std::size_t i = 0; i < count; ++i) length = (length << 8) | static_cast<unsigned char>(der[2 + i]);
    header += count;
  }
  return header + length == der.size();
}

// Whether the error queue says that a PKCS #8 decryption failed on the data itself (bad
// padding, or decrypted bytes that are no key), which is what a wrong pass phrase gives.
bool queueShowsBadDecrypt() {
  unsigned long code = 0;
  while ((code = ERR_peek_error()) != 0) {
    int lib = ERR_GET_LIB(code);
    int reason = ERR_GET_REASON(code);
    if ((lib == ERR_LIB_EVP && reason == EVP_R_BAD_DECRYPT) ||
        (lib == ERR_LIB_PKCS12 && (reason == PKCS12_R_PKCS12_CIPHERFINAL_ERROR || reason == PKCS12_R_DECODE_ERROR))) {
      return true;
    }
    ERR_get_error();
  }
  return false;
}

Result<EvpPkeyPtr> keyFromPkcs8(const PKCS8_PRIV_KEY_INFO* p8) {
  EvpPkeyPtr key(EVP_PKCS82PKEY(p8));
  if (!key) return {{}, TakeOpensslError("x509: cannot use the private key")};
  return {std::move(key), {}};
}

// Decrypts an "ENCRYPTED PRIVATE KEY" block (encrypted PKCS #8) with the pass phrase.
Result<EvpPkeyPtr> decryptPkcs8(const std::string& der, std::string_view passphrase) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509SigPtr sig(d2i_X509_SIG(nullptr, &p, static_cast<long>(der.size())));
  if (!sig) return {{}, TakeOpensslError("x509: malformed encrypted private key")};
  std::string pass(passphrase);
  Wiped wipePass(pass);
  Pkcs8Ptr p8(PKCS8_decrypt(sig.get(), pass.c_str(), static_cast<int>(pass.size())));
  if (!p8) {
    if (queueShowsBadDecrypt()) {
      ERR_clear_error();
      return {{}, wrongPassphrase()};
    }
    return {{}, TakeOpensslError("x509: cannot decrypt the private key")};
  }
  return keyFromPkcs8(p8.get());
}

// Parses the DER of an unencrypted private key in PKCS #8, PKCS #1 (RSA) or SEC 1 (EC) form.
Result<EvpPkeyPtr> parsePrivateKey(const std::string& der) {
  const auto* begin = reinterpret_cast<const unsigned char*>(der.data());
  const long len = static_cast<long>(der.size());
  const unsigned char* p = begin;
  if (Pkcs8Ptr p8{d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len)}) {
    ERR_clear_error();
    return keyFromPkcs8(p8.get());
  }
  for (int type : {EVP_PKEY_RSA, EVP_PKEY_EC}) {
    p = begin;
    if (EvpPkeyPtr key{d2i_PrivateKey(type, nullptr, &p, len)}) {
      ERR_clear_error();
      return {std::move(key), {}};
    }
  }
  ERR_clear_error();
  return {{}, MakeError("x509: failed to parse private key (use PKCS #1, PKCS #8 or SEC 1 form)")};
}

bool isPrivateKeyType(std::string_view type) { return type == "PRIVATE KEY" || EndsWith(type, " PRIVATE KEY"); }

// One DER certificate, which must be consumed whole.
X509Ptr parseCertificate(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (cert && p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) cert.reset();
  return cert;
}

// The first PEM block of the key text, unlocked: the contents of a legacy DEK-Info block
// decrypted with the pass phrase, an encrypted PKCS #8 block decrypted into its key. A
// block that needs no pass phrase is only taken here and parsed once the certificates are
// known, so that a key that cannot be opened is reported before anything else.
struct UnlockedKey {
  bool found = false;     // the key text holds a PEM block
  std::string type;       // its type
  std::string der;        // its contents, decrypted where they were encrypted
  EvpPkeyPtr pkcs8;       // the key of an encrypted PKCS #8 block
  UnlockedKey() = default;
  UnlockedKey(const UnlockedKey&) = delete;
  UnlockedKey& operator=(const UnlockedKey&) = delete;
  UnlockedKey(UnlockedKey&&) = default;
  UnlockedKey& operator=(UnlockedKey&&) = default;
  ~UnlockedKey() {
    if (!der.empty()) OPENSSL_cleanse(der.data(), der.size());
  }
};

Error unlockKey(std::string_view keyPem, std::string_view passphrase, UnlockedKey& out) {
  std::optional<PemBlock> block = DecodePem(keyPem, nullptr);
  if (!block) return {};
  Wiped wipeBytes(block->bytes);
  out.found = true;
  out.type = block->type;
  const std::string* dekInfo = nullptr;
  for (const auto& [name, value] : block->headers) {
    if (name == "DEK-Info") dekInfo = &value;
  }
  if (dekInfo != nullptr) {
    auto [plain, err] = decryptLegacy(*dekInfo, block->bytes, passphrase);
    Wiped wipePlain(plain);
    if (err) return err;
    if (!isOneDerSequence(plain)) return wrongPassphrase();
    out.der.swap(plain);
    return {};
  }
  if (block->type == "ENCRYPTED PRIVATE KEY") {
    auto [key, err] = decryptPkcs8(block->bytes, passphrase);
    if (err) return err;
    out.pkcs8 = std::move(key);
    return {};
  }
  out.der.swap(block->bytes);
  return {};
}

// The private key of an unlocked block.
Result<EvpPkeyPtr> parseUnlocked(UnlockedKey& unlocked) {
  if (!unlocked.found) return {{}, MakeError("x509: failed to find any PEM data in key input")};
  if (unlocked.pkcs8) return {std::move(unlocked.pkcs8), {}};
  if (!isPrivateKeyType(unlocked.type)) {
    return {{}, MakeError("x509: found a " + unlocked.type + " block instead of a private key")};
  }
  return parsePrivateKey(unlocked.der);
}

}  // namespace

std::vector<X509Ptr> CertificatesFromPem(std::string_view pem) {
  std::vector<X509Ptr> certs;
  std::string_view rest = pem;
  while (auto block = DecodePem(rest, &rest)) {
    if (block->type != "CERTIFICATE" || !block->headers.empty()) continue;
    if (X509Ptr cert = parseCertificate(block->bytes)) certs.push_back(std::move(cert));
  }
  ERR_clear_error();
  return certs;
}

bool HoldsCertificate(std::string_view pem) { return !CertificatesFromPem(pem).empty(); }

Result<KeyPair> X509KeyPair(std::string_view certPem, std::string_view keyPem, std::string_view passphrase) {
  ERR_clear_error();
  // The key is unlocked before the certificates are looked at: a wrong pass phrase is
  // reported (and asked for again) even when the certificate text is of no use.
  UnlockedKey unlocked;
  if (Error err = unlockKey(keyPem, passphrase, unlocked)) return {{}, err};

  KeyPair pair;
  std::string_view rest = certPem;
  while (auto block = DecodePem(rest, &rest)) {
    if (block->type != "CERTIFICATE") continue;
    X509Ptr cert = parseCertificate(block->bytes);
    if (!cert) return {{}, TakeOpensslError("x509: malformed certificate")};
    pair.chain.push_back(std::move(cert));
  }
  if (pair.chain.empty()) return {{}, MakeError("x509: failed to find any certificate in certificate input")};

  auto [key, err] = parseUnlocked(unlocked);
  if (err) return {{}, err};
  EVP_PKEY* leafKey = X509_get0_pubkey(pair.chain.front().get());
  if (leafKey == nullptr) return {{}, TakeOpensslError("x509: cannot read the certificate's public key")};
  if (EVP_PKEY_eq(leafKey, key.get()) != 1) {
    ERR_clear_error();
    return {{}, MakeError("x509: private key does not match public key")};
  }
  pair.key = std::move(key);
  return {std::move(pair), {}};
}

}  // namespace veltrane
