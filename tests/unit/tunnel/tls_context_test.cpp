// Unit tests of TLS contexts from settings, observed in real handshakes, and of pinning.
#include "tunnel/tls_context.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "param_names.h"
#include "tunnel/test_pki.h"

namespace veltrane {
namespace {

// ---- ApplyToContext, observed from the client's end of real handshakes ----------------

struct ApplyCase {
  const char* what;
  // Each is applied to its own side's context; {} leaves that side at its defaults.
  TlsSettings server, client;
  // When false, the handshake must fail and the fields below are not looked at.
  bool ok;
  int version = 0;          // expected negotiated version, 0 = any
  const char* cipher = "";  // expected OpenSSL cipher name, "" = any
  int group = 0;            // expected group NID, 0 = any
  // Here "" does not mean any: the protocol is compared in each successful case, so "" expects
  // that none was selected.
  const char* alpn = "";    // expected selected protocol
};

std::ostream& operator<<(std::ostream& os, const ApplyCase& c) { return os << c.what; }

// Starts from default settings and lets f change a few, so that a case can state its settings in
// one expression.
TlsSettings with(const std::function<void(TlsSettings&)>& f) {
  TlsSettings s;
  f(s);
  return s;
}

class ApplyToContextTest : public ::testing::TestWithParam<ApplyCase> {};

TEST_P(ApplyToContextTest, NegotiatesWhatTheSettingsAllow) {
  const ApplyCase& c = GetParam();
  SslCtxPtr server = serverCtx(c.server);
  SslCtxPtr client = clientCtx(c.client);
  Session s = handshakeInMemory(server.get(), client.get());
  // An assertion, since the checks below read values that only a finished handshake has.
  ASSERT_EQ(s.ok, c.ok);
  if (!c.ok) return;
  if (c.version != 0) {
    EXPECT_EQ(SSL_version(s.client.get()), c.version);
  }
  if (*c.cipher != '\0') {
    EXPECT_STREQ(SSL_get_cipher_name(s.client.get()), c.cipher);
  }
  if (c.group != 0) {
    EXPECT_EQ(SSL_get_negotiated_group(s.client.get()), c.group);
  }
  EXPECT_EQ(alpnOf(s.client.get()), c.alpn);
}

// The suites named are ECDSA ones because the server's leaf key is a P-256 key. Their cases hold
// the client to TLS 1.2, as the list has no effect on TLS 1.3: {0x0005} alone fails at 1.2 but
// still connects at 1.3. With {0x0005, 0xC02C} the first is passed over and the second negotiated.
// For ALPN, the server's {h2, http/1.1} against the client's {http/1.1, h2} gives h2. An empty
// name on both sides is never the one chosen: {"", "b"} against {"a", "", "b"} gives b. ALPN set
// on one side only selects nothing, and the handshake still succeeds.
INSTANTIATE_TEST_SUITE_P(
    Settings, ApplyToContextTest,
    ::testing::Values(
        ApplyCase{"defaults give TLS 1.3", {}, {}, true, TLS1_3_VERSION},
        ApplyCase{"client maximum TLS 1.2", {}, with([](auto& s) { s.maxVersion = 0x0303; }), true, TLS1_2_VERSION},
        ApplyCase{"server minimum above client maximum", with([](auto& s) { s.minVersion = 0x0304; }),
                  with([](auto& s) { s.maxVersion = 0x0303; }), false},
        ApplyCase{"default server keeps refusing TLS 1.0", {},
                  with([](auto& s) { s.minVersion = 0x0301; s.maxVersion = 0x0301; }), false},
        ApplyCase{"explicit TLS 1.0 minimum is served", with([](auto& s) { s.minVersion = 0x0301; }),
                  with([](auto& s) { s.minVersion = 0x0301; s.maxVersion = 0x0301; }), true, TLS1_VERSION},
        ApplyCase{"client default minimum refuses a TLS 1.1 server",
                  with([](auto& s) { s.minVersion = 0x0301; s.maxVersion = 0x0302; }), {}, false},
        ApplyCase{"a suite by its number", with([](auto& s) { s.cipherSuites = {{0xC02B}}; }),
                  with([](auto& s) { s.maxVersion = 0x0303; }), true, TLS1_2_VERSION, "ECDHE-ECDSA-AES128-GCM-SHA256"},
        ApplyCase{"a missing suite is skipped", with([](auto& s) { s.cipherSuites = {{0x0005, 0xC02C}}; }),
                  with([](auto& s) { s.maxVersion = 0x0303; }), true, TLS1_2_VERSION, "ECDHE-ECDSA-AES256-GCM-SHA384"},
        ApplyCase{"only missing suites: nothing below TLS 1.3", with([](auto& s) { s.cipherSuites = {{0x0005}}; }),
                  with([](auto& s) { s.maxVersion = 0x0303; }), false},
        ApplyCase{"TLS 1.3 suites stay untouched", with([](auto& s) { s.cipherSuites = {{0x0005}}; }), {}, true,
                  TLS1_3_VERSION},
        ApplyCase{"curve preferences choose the group", with([](auto& s) { s.curves = {{24, 25}}; }), {}, true,
                  TLS1_3_VERSION, "", NID_secp384r1},
        ApplyCase{"client curve x25519", {}, with([](auto& s) { s.curves = {{29}}; }), true, 0, "", NID_X25519},
        ApplyCase{"ALPN in the server's order", with([](auto& s) { s.nextProtos = {{"h2", "http/1.1"}}; }),
                  with([](auto& s) { s.nextProtos = {{"http/1.1", "h2"}}; }), true, 0, "", 0, "h2"},
        ApplyCase{"ALPN with an empty name", with([](auto& s) { s.nextProtos = {{"", "b"}}; }),
                  with([](auto& s) { s.nextProtos = {{"a", "", "b"}}; }), true, 0, "", 0, "b"},
        ApplyCase{"ALPN with nothing in common fails", with([](auto& s) { s.nextProtos = {{"h2"}}; }),
                  with([](auto& s) { s.nextProtos = {{"xmpp-client"}}; }), false},
        ApplyCase{"ALPN only on the server", with([](auto& s) { s.nextProtos = {{"h2"}}; }), {}, true},
        ApplyCase{"ALPN only on the client", {}, with([](auto& s) { s.nextProtos = {{"h2"}}; }), true}), PrintedName{});

TEST(ApplyToContextTest, DisabledTicketsAreNeitherIssuedNorAccepted) {
  // At TLS 1.2 the ticket is part of the handshake, so the client's session holds it as soon as
  // handshakeInMemory returns. TLS 1.3 sends tickets afterwards, and the client would have to read
  // first.
  TlsSettings tls12;
  tls12.maxVersion = 0x0303;
  SslCtxPtr client = clientCtx(tls12);
  SslCtxPtr plain = serverCtx();
  Session first = handshakeInMemory(plain.get(), client.get());
  ASSERT_TRUE(first.ok);
  // A borrowed pointer: the session belongs to first.client, so first must stay alive through both
  // later handshakes.
  SSL_SESSION* ticketed = SSL_get_session(first.client.get());
  EXPECT_EQ(SSL_SESSION_has_ticket(ticketed), 1);

  TlsSettings off;
  off.sessionTicketsDisabled = true;
  SslCtxPtr noTickets = serverCtx(off);
  // The session has to be set before the handshake starts, which is when prepareClient runs. A
  // ticket that the server does not accept leads to a full handshake, not to a failure, hence ok
  // is still expected.
  Session s = handshakeInMemory(noTickets.get(), client.get(), [&](SSL* c) { SSL_set_session(c, ticketed); });
  ASSERT_TRUE(s.ok);
  EXPECT_EQ(SSL_session_reused(s.client.get()), 0);
  EXPECT_EQ(SSL_SESSION_has_ticket(SSL_get_session(s.client.get())), 0);

  // The same ticket resumes on the server that issued it: the test's control.
  Session again = handshakeInMemory(plain.get(), client.get(), [&](SSL* c) { SSL_set_session(c, ticketed); });
  ASSERT_TRUE(again.ok);
  EXPECT_EQ(SSL_session_reused(again.client.get()), 1);
}

// A TLS 1.3 listener sends one ticket per handshake, and that ticket resumes.
TEST(NewContextTest, OneTicketPerHandshakeThatResumes) {
  // Static because OpenSSL takes the callback as a plain function pointer: a lambda that captured
  // locals would not convert to one.
  static int tickets = 0;
  static SSL_SESSION* kept = nullptr;
  SslCtxPtr client = clientCtx();
  // The client flag is what makes OpenSSL call the callback for sessions a client receives. The
  // other flag keeps them out of the context's internal cache, so the test alone holds on to the
  // ticket.
  SSL_CTX_set_session_cache_mode(client.get(), SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(client.get(), [](SSL*, SSL_SESSION* s) {
    ++tickets;
    // Returning 1 takes over the reference to s, so the one held before must be released first or
    // it would leak.
    if (kept != nullptr) SSL_SESSION_free(kept);
    kept = s;
    return 1;  // the test keeps the reference
  });
  SslCtxPtr server = serverCtx();
  Session first = handshakeInMemory(server.get(), client.get());
  ASSERT_TRUE(first.ok);
  // After the handshake only the server has read, so the ticket still waits in the BIO pair and
  // the callback has not run. This read processes it, then finds no application data and returns
  // something other than 1.
  char byte = 0;
  std::size_t n = 0;
  EXPECT_NE(SSL_read_ex(first.client.get(), &byte, 1, &n), 1);  // takes in the tickets, then would block
  ERR_clear_error();
  EXPECT_EQ(tickets, 1);
  ASSERT_NE(kept, nullptr);

  // The client reads nothing after this second handshake either, so a further ticket cannot reach
  // the callback and replace kept.
  Session again = handshakeInMemory(server.get(), client.get(), [&](SSL* c) { SSL_set_session(c, kept); });
  ASSERT_TRUE(again.ok);
  EXPECT_EQ(SSL_session_reused(again.client.get()), 1);
  // Releases the reference taken in the callback, and clears the static so that no dangling
  // pointer stays behind.
  SSL_SESSION_free(kept);
  kept = nullptr;
}

// ApplyToContext has to leave the setting on the context itself, as FullRecords is given nothing
// else to read it from. Disabling dynamic sizing means full records; default settings do not.
TEST(ApplyToContextTest, RecordSizingFlag) {
  TlsSettings off;
  off.dynamicRecordSizingDisabled = true;
  EXPECT_TRUE(FullRecords(serverCtx(off).get()));
  EXPECT_FALSE(FullRecords(serverCtx().get()));
}

// A context without CA files verifies against the system's store: with the store preloaded it
// still trusts what the store held once its files are gone (a confined process can read none),
// without it the store is read when the context is built. Each case in a child of its own: the
// preloaded store stays for the life of a process.
class SystemTrustStoreDeathTest : public ::testing::TestWithParam<bool> {};

// Whether the context's store verifies the test PKI's leaf.
bool trustsTheLeaf(SSL_CTX* ctx) {
  std::unique_ptr<X509_STORE_CTX, OsslFree<&X509_STORE_CTX_free>> verify(X509_STORE_CTX_new());
  // No untrusted certificates are passed (the null), so the leaf's issuer can come only from the
  // store. That makes the result depend on whether the store holds the test CA.
  X509_STORE_CTX_init(verify.get(), SSL_CTX_get_cert_store(ctx), pki().leaf.get(), nullptr);
  // X509_verify_cert may also return a negative value on an error; comparing with 1 counts that as
  // not trusted.
  return X509_verify_cert(verify.get()) == 1;
}

TEST_P(SystemTrustStoreDeathTest, PreloadedCopyOutlivesTheFiles) {
  const bool preload = GetParam();
  // The process id and the p or n suffix keep the two cases, and test programs running at the same
  // time, from sharing files.
  const std::string base = ::testing::TempDir() + "trust_" + std::to_string(::getpid()) + (preload ? "p" : "n");
  const std::string file = base + ".pem", dir = base + ".d";
  // The order is the test. The environment must name the files before the preload reads them, and
  // the files must be gone before the context is built, so that only a preloaded copy can still
  // supply the CA. The directory is empty and keeps the lookup away from the system's own. The
  // child exits with 0 when the leaf is trusted and 1 when not; 8 and 9 mark a failed setup, so
  // that it cannot pass for either result. The changed environment ends with the child.
  EXPECT_EXIT(
      {
        {
          std::FILE* f = std::fopen(file.c_str(), "w");
          std::string pem = pemOf(pki().ca.get());
          if (f == nullptr || std::fwrite(pem.data(), 1, pem.size(), f) != pem.size()) std::_Exit(8);
          std::fclose(f);
        }
        if (::mkdir(dir.c_str(), 0700) != 0) std::_Exit(9);
        ::setenv(X509_get_default_cert_file_env(), file.c_str(), 1);
        ::setenv(X509_get_default_cert_dir_env(), dir.c_str(), 1);
        if (preload) PreloadSystemTrustStore();
        std::remove(file.c_str());
        ::rmdir(dir.c_str());
        SslCtxPtr ctx = clientCtx();
        UseSystemTrustStore(ctx.get());
        std::_Exit(trustsTheLeaf(ctx.get()) ? 0 : 1);
      },
      ::testing::ExitedWithCode(preload ? 0 : 1), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, SystemTrustStoreDeathTest, ::testing::Values(true, false),
                         [](const auto& info) { return std::string(info.param ? "Preloaded" : "ReadAtBuild"); });

TEST(CipherListForTest, MapsNumbersToThisOpensslsNames) {
  // Names come out in the order of the numbers, joined by colons. 0x1301, a TLS 1.3 suite, and
  // 0x0005 are dropped without leaving an empty entry.
  EXPECT_EQ(CipherListFor({0xC02F, 0x002F, 0x1301, 0x0005}), "ECDHE-RSA-AES128-GCM-SHA256:AES128-SHA");
  EXPECT_EQ(CipherListFor({}), "");
}

// The curve table names each curve's object as OpenSSL knows it, and that object is the group
// the TLS id stands for.
TEST(ApplyToContextTest, EveryCurveOfTheTableIsOffered) {
  for (const CurveName& c : curveNames) {
    // An unknown name gives NID_undef, which must be ruled out before the value serves as the
    // expected group below.
    ASSERT_NE(OBJ_sn2nid(std::string(c.openssl).c_str()), NID_undef) << c.name;
    TlsSettings s;
    // With this one group on both sides there is no other to fall back on, so the handshake
    // succeeds only if both contexts really took it. The last check then ties the table's id to
    // its OpenSSL name.
    s.curves = std::vector<std::uint16_t>{c.group};
    SslCtxPtr server = serverCtx(s);
    SslCtxPtr client = clientCtx(s);
    Session session = handshakeInMemory(server.get(), client.get());
    ASSERT_TRUE(session.ok) << c.name;
    EXPECT_EQ(SSL_get_negotiated_group(session.client.get()), OBJ_sn2nid(std::string(c.openssl).c_str())) << c.name;
  }
}

// ---- the pinning walk ------------------------------------------------------------------

struct PinCase {
  const char* what;
  // The certificates the peer presents, each as DER bytes.
  std::vector<std::string> ders;
  // The pinned files: a name and the PEM text, which may hold several blocks.
  std::vector<CertItem> items;
  bool match;
};
std::ostream& operator<<(std::ostream& os, const PinCase& c) { return os << c.what; }

class PinMatchesTest : public ::testing::TestWithParam<PinCase> {};

TEST_P(PinMatchesTest, ComparesBlocksByteForByte) {
  // A match takes one presented certificate equal in full to one decoded block, whichever item or
  // position the block has.
  EXPECT_EQ(PinMatches(GetParam().ders, GetParam().items), GetParam().match);
}

// der wrapped as a PEM block of the given type.
std::string asBlock(const std::string& type, const std::string& der) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // The empty header string writes a block without header lines, only the type and the encoded
  // bytes.
  PEM_write_bio(bio.get(), type.c_str(), "", reinterpret_cast<const unsigned char*>(der.data()),
                static_cast<long>(der.size()));
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  // The text is copied because data points into the BIO's own memory, which is freed on return.
  return std::string(data, static_cast<std::size_t>(len));
}

// In the later-block case the walk passes the CA in a.pem, then the junk line and the leaf in
// b.pem, before the last block matches. With the stranger and the CA presented, the stranger
// equals nothing and the CA decides. The block type is ignored: SOMETHING around the right bytes
// matches. The first 100 bytes of a certificate do not match the whole one. An empty list on
// either side gives false, so pinning without items accepts nobody.
INSTANTIATE_TEST_SUITE_P(
    Walk, PinMatchesTest,
    ::testing::Values(
        PinCase{"the certificate itself", {certDer(pki().self.get())}, {{"a.pem", pemOf(pki().self.get())}}, true},
        PinCase{"a later block of a later item",
                {certDer(pki().self.get())},
                {{"a.pem", pemOf(pki().ca.get())}, {"b.pem", "junk\n" + pemOf(pki().leaf.get()) + pemOf(pki().self.get())}},
                true},
        PinCase{"any presented certificate", {certDer(pki().stranger.get()), certDer(pki().ca.get())},
                {{"a.pem", pemOf(pki().ca.get())}}, true},
        PinCase{"a block of another type", {certDer(pki().self.get())}, {{"a.pem", asBlock("SOMETHING", certDer(pki().self.get()))}},
                true},
        PinCase{"no equal block", {certDer(pki().stranger.get())}, {{"a.pem", pemOf(pki().self.get()) + pemOf(pki().ca.get())}},
                false},
        PinCase{"a prefix is not equal", {certDer(pki().self.get()).substr(0, 100)}, {{"a.pem", pemOf(pki().self.get())}},
                false},
        PinCase{"nothing presented", {}, {{"a.pem", pemOf(pki().self.get())}}, false},
        PinCase{"no items", {certDer(pki().self.get())}, {}, false}), PrintedName{});

// ---- the peer-certificate check in handshakes (client certificates) ----------------------

struct CheckCase {
  const char* what;
  // Copied into the PeerCheck: whether the chain is verified, and whether only the first
  // certificate may match a pin.
  bool verifyChain, leafOnly;
  std::vector<std::string> presented;  // "leaf", "self", "stranger", "ca"; first is the leaf
  bool ok;
};
std::ostream& operator<<(std::ostream& os, const CheckCase& c) { return os << c.what; }

class PeerCheckTest : public ::testing::TestWithParam<CheckCase> {};

// Pinning is on in each case, with the CA and the self-signed certificate pinned. The cases vary
// what the client presents and which of it may count.
TEST_P(PeerCheckTest, AcceptsOnlyPinnedCertificatesThatCount) {
  const CheckCase& c = GetParam();
  const Pki& p = pki();
  // The CA files: the CA certificate and the self-signed client certificate.
  PeerCheck check;
  check.verifyChain = c.verifyChain;
  check.leafOnly = c.leafOnly;
  check.pin = true;
  // InstallPeerCheck is given the address of check, which is declared before both contexts and so
  // outlives them and the handshake.
  check.items = {{"ca.pem", pemOf(p.ca.get())}, {"self.pem", pemOf(p.self.get())}};
  check.failure = "Failed to verify client certificate";

  SslCtxPtr server = serverCtx();
  // Only the CA is added as a trust anchor. The self-signed certificate is pinned but not trusted,
  // so it passes where nothing verifies the chain and fails where something does.
  X509_STORE_add_cert(SSL_CTX_get_cert_store(server.get()), p.ca.get());
  // Without SSL_VERIFY_PEER the server would not ask for a client certificate; the second flag
  // refuses a client that sends none.
  SSL_CTX_set_verify(server.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  InstallPeerCheck(server.get(), &check);

  auto pick = [&](const std::string& n) -> std::pair<X509*, EVP_PKEY*> {
    if (n == "leaf") return {p.leaf.get(), p.leafKey.get()};
    if (n == "self") return {p.self.get(), p.selfKey.get()};
    if (n == "stranger") return {p.stranger.get(), p.strangerKey.get()};
    return {p.ca.get(), p.caKey.get()};
  };
  SslCtxPtr client = clientCtx();
  // The client accepts whatever the server shows, so a failed handshake tells about the client's
  // certificate alone.
  SSL_CTX_set_verify(client.get(), SSL_VERIFY_NONE, nullptr);
  auto [cert, key] = pick(c.presented.front());
  SSL_CTX_use_certificate(client.get(), cert);
  SSL_CTX_use_PrivateKey(client.get(), key);
  // The add1 call takes a reference of its own, so the shared PKI keeps its certificates when the
  // client context is freed.
  for (std::size_t i = 1; i < c.presented.size(); ++i) SSL_CTX_add1_chain_cert(client.get(), pick(c.presented[i]).first);

  Session s = handshakeInMemory(server.get(), client.get());
  EXPECT_EQ(s.ok, c.ok);
}

// With leafOnly, a stranger who adds the pinned CA certificate is refused: anyone can send that
// public certificate, and only the leaf is proven by its key. With the chain verified, a match
// must be both presented and in the verified chain. The leaf alone verifies through the CA in the
// store, but the CA was not presented, so no pin counts. The leaf with the self-signed certificate
// presents a pinned one, yet the verified chain is leaf and CA, so that fails too.
INSTANTIATE_TEST_SUITE_P(
    Modes, PeerCheckTest,
    ::testing::Values(
        // Nothing verifies the chain: only the leaf counts.
        CheckCase{"unverified: pinned self-signed leaf", false, true, {"self"}, true},
        CheckCase{"unverified: stranger leaf with the public CA certificate", false, true, {"stranger", "ca"}, false},
        CheckCase{"unverified: leaf issued by the CA, CA not pinned as leaf", false, true, {"leaf", "ca"}, false},
        // The chain verified: a presented certificate of the verified chain counts.
        CheckCase{"verified: leaf with its CA presented", true, false, {"leaf", "ca"}, true},
        CheckCase{"verified: leaf alone, only its issuer pinned", true, false, {"leaf"}, false},
        CheckCase{"verified: pinned certificate outside the verified chain", true, false, {"leaf", "self"}, false},
        CheckCase{"verified: a chain that does not verify", true, false, {"self"}, false}), PrintedName{});

}  // namespace
}  // namespace veltrane
