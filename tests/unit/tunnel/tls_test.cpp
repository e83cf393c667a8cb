// Unit tests of both TLS sides: contexts from settings, pinning, certificate choice, streams and dials.
#include "tunnel/tls_listen.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <asio/experimental/awaitable_operators.hpp>

#include "tunnel/asio_common.h"
#include "tunnel/deadline.h"
#include "tunnel/runtime.h"
#include "tunnel/tls_connect.h"
#include "tunnel/tls_context.h"
#include "tunnel/cert_maker.h"
#include "param_names.h"

namespace veltrane {
namespace {

// ---- certificates made at test time (cert_maker.h) ------------------------------

std::string derOf(X509* x) {
  // With a null output pointer i2d_X509 allocates the buffer itself and returns its length. The
  // bytes are copied into the string first, because the buffer belongs to this function and is
  // released with OPENSSL_free before returning.
  unsigned char* buf = nullptr;
  int len = i2d_X509(x, &buf);
  std::string der(reinterpret_cast<char*>(buf), static_cast<std::size_t>(len));
  OPENSSL_free(buf);
  return der;
}

// A small PKI shared by the tests: a CA, a leaf it issued, a self-signed leaf, a stranger.
struct Pki {
  // Members are initialised in the order they are declared, so the keys have to stay above the
  // certificates that use them, and ca above leaf, which is signed with it.
  EvpPkeyPtr caKey = makeKey(), leafKey = makeKey(), selfKey = makeKey(), strangerKey = makeKey();
  X509Ptr ca = makeCert("Test CA", caKey.get(), nullptr, nullptr, true);
  X509Ptr leaf = makeCert("a.test", leafKey.get(), ca.get(), caKey.get());
  X509Ptr self = makeCert("b.test", selfKey.get(), nullptr, nullptr);
  X509Ptr stranger = makeCert("c.test", strangerKey.get(), nullptr, nullptr);
};

// The static is built on the first call and shared from then on. Repeated calls within one case
// therefore give the very same certificates, which the byte-for-byte pinning cases depend on: a
// second Pki would have other keys.
const Pki& pki() {
  static const Pki p;
  return p;
}

// Waits, as the relay does, until the stream's next read (reading) or write may make progress.
asio::awaitable<std::error_code> waitFor(TlsStream& stream, bool reading) {
  // The stream chooses both the socket and the direction to wait for; the direction can differ
  // from the one asked for, since TLS may have to write before it can read. An error from
  // waitTarget is returned without waiting.
  asio::ip::tcp::socket* socket = nullptr;
  asio::socket_base::wait_type type = asio::socket_base::wait_read;
  if (std::error_code ec = stream.waitTarget(reading, socket, type)) co_return ec;
  auto [ec] = co_await socket->async_wait(type, kNoThrow);
  co_return ec;
}

// ---- in-memory handshakes ------------------------------------------------------------

SslCtxPtr serverCtx(const TlsSettings& s = {}, X509* cert = pki().leaf.get(), EVP_PKEY* key = pki().leafKey.get()) {
  // ctx is a structured binding, which a return statement does not move by itself, hence the
  // explicit std::move at the end of this function and of clientCtx.
  auto [ctx, err] = NewContext(true);
  EXPECT_FALSE(err) << err.text;
  // The certificate goes in before the key, so that OpenSSL checks the key against it when the key
  // is set.
  SSL_CTX_use_certificate(ctx.get(), cert);
  SSL_CTX_use_PrivateKey(ctx.get(), key);
  EXPECT_FALSE(ApplyToContext(s, ctx.get(), true));
  return std::move(ctx);
}

SslCtxPtr clientCtx(const TlsSettings& s = {}) {
  auto [ctx, err] = NewContext(false);
  EXPECT_FALSE(err) << err.text;
  EXPECT_FALSE(ApplyToContext(s, ctx.get(), false));
  return std::move(ctx);
}

// Owns both ends, so a test can go on asking them about the negotiated values or using them after
// the handshake. ok stays false unless a byte of application data got through; after a failure
// both pointers are still set.
struct Session {
  SslPtr client, server;
  bool ok = false;
};

// Runs both ends of a handshake over a BIO pair until both finish or one fails.
Session handshake(SSL_CTX* server, SSL_CTX* client, const std::function<void(SSL*)>& prepareClient = {}) {
  // Each SSL copies its settings from its context here and keeps a reference to it, so whatever a
  // test wants in effect must be set on the context before calling handshake.
  Session s{SslPtr(SSL_new(client)), SslPtr(SSL_new(server))};
  BIO* cb = nullptr;
  BIO* sb = nullptr;
  // A size of 0 selects OpenSSL's default buffer size for each direction. What one end writes
  // stays in the pair until the other end reads it, so no socket or thread is needed.
  BIO_new_bio_pair(&cb, 0, &sb, 0);
  // When the same BIO serves for reading and writing, SSL_set_bio takes over a single reference.
  // Freeing the SSL then frees its half of the pair, and nothing here has to free cb or sb.
  SSL_set_bio(s.client.get(), cb, cb);
  SSL_set_bio(s.server.get(), sb, sb);
  // SSL_do_handshake fails on an SSL that has not been told which side it plays, so both roles are
  // set before the loop.
  SSL_set_connect_state(s.client.get());
  SSL_set_accept_state(s.server.get());
  // Runs before the first handshake step, so a server name or a session set here still gets into
  // the ClientHello.
  if (prepareClient) prepareClient(s.client.get());
  bool cdone = false, sdone = false;
  // Each round gives each unfinished end one turn, the client first because the server has nothing
  // to answer until the ClientHello is in the pair. The limit of 20 rounds ends the loop if both
  // sides should wait for each other.
  for (int round = 0; round < 20 && !(cdone && sdone); ++round) {
    // The pairs hold pointers to the flags, so setting one through done changes cdone or sdone,
    // which the loop condition reads.
    for (auto [ssl, done] : {std::pair{s.client.get(), &cdone}, std::pair{s.server.get(), &sdone}}) {
      if (*done) continue;
      int r = SSL_do_handshake(ssl);
      if (r == 1) {
        *done = true;
        continue;
      }
      int e = SSL_get_error(ssl, r);
      // WANT_READ and WANT_WRITE only mean that the other end has to move first. Anything else is
      // final, and the session goes back with ok still false.
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
        // SSL_get_error looks at the thread's error queue, so entries left from this failure could
        // distort the result of a later handshake in the same thread.
        ERR_clear_error();
        return s;
      }
    }
  }
  // A TLS 1.3 server may still refuse the client's certificate after the client is done:
  // an exchange of application data settles it.
  char byte = 'x';
  std::size_t n = 0;
  // The byte goes from client to server and the client reads nothing here. Tickets a TLS 1.3
  // server sent after its handshake therefore stay in the pair until a test reads from the client,
  // as OneTicketPerHandshakeThatResumes does.
  if (cdone && sdone && SSL_write_ex(s.client.get(), &byte, 1, &n) == 1 && SSL_read_ex(s.server.get(), &byte, 1, &n) == 1)
    s.ok = true;
  ERR_clear_error();
  return s;
}

// When no protocol was selected the length stays 0 and the result is the empty string, which is
// also what ApplyCase expects by default.
std::string alpnOf(SSL* ssl) {
  const unsigned char* p = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(ssl, &p, &len);
  return std::string(reinterpret_cast<const char*>(p), len);
}

// ---- ApplyToContext, observed from the client's end of real handshakes ----------------

struct ApplyCase {
  // Doubles as the text operator<< prints for the case, so it should tell the cases of one table
  // apart.
  const char* what;
  TlsSettings server, client;
  bool ok;
  int version = 0;          // expected negotiated version, 0 = any
  const char* cipher = "";  // expected OpenSSL cipher name, "" = any
  int group = 0;            // expected group NID, 0 = any
  const char* alpn = "";    // expected selected protocol
};

std::ostream& operator<<(std::ostream& os, const ApplyCase& c) { return os << c.what; }

// Starts from default settings and lets f change some of them, so that a table row can state its
// differences from the defaults in one expression.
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
  Session s = handshake(server.get(), client.get());
  ASSERT_EQ(s.ok, c.ok);
  // A refused handshake has no negotiated values to compare, so a failing case ends here.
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
  // Unlike the three values above, the protocol is compared in every successful case: a row that
  // names none asserts that none was selected.
  EXPECT_EQ(alpnOf(s.client.get()), c.alpn);
}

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
  TlsSettings tls12;
  // In TLS 1.2 the ticket is part of the handshake itself, so the client's session already holds
  // it when handshake returns. In TLS 1.3 it would come later and need a read.
  tls12.maxVersion = 0x0303;
  SslCtxPtr client = clientCtx(tls12);
  SslCtxPtr plain = serverCtx();
  Session first = handshake(plain.get(), client.get());
  ASSERT_TRUE(first.ok);
  // SSL_get_session lends the session without adding a reference, so first must stay alive for as
  // long as ticketed is used, which is until the end of this test.
  SSL_SESSION* ticketed = SSL_get_session(first.client.get());
  EXPECT_EQ(SSL_SESSION_has_ticket(ticketed), 1);

  TlsSettings off;
  off.sessionTicketsDisabled = true;
  SslCtxPtr noTickets = serverCtx(off);
  // The client offers the ticket in its ClientHello. The server is expected to complete a full
  // handshake instead of failing, so a client holding an old ticket can still connect.
  Session s = handshake(noTickets.get(), client.get(), [&](SSL* c) { SSL_set_session(c, ticketed); });
  ASSERT_TRUE(s.ok);
  EXPECT_EQ(SSL_session_reused(s.client.get()), 0);
  EXPECT_EQ(SSL_SESSION_has_ticket(SSL_get_session(s.client.get())), 0);

  // The same ticket resumes on the server that issued it: the test's control.
  Session again = handshake(plain.get(), client.get(), [&](SSL* c) { SSL_set_session(c, ticketed); });
  ASSERT_TRUE(again.ok);
  EXPECT_EQ(SSL_session_reused(again.client.get()), 1);
}

// A TLS 1.3 listener sends one ticket per handshake, and that ticket resumes.
TEST(NewContextTest, OneTicketPerHandshakeThatResumes) {
  // OpenSSL takes the callback below as a plain function pointer, so the lambda cannot capture
  // anything; the counter and the kept session are static for that reason.
  static int tickets = 0;
  static SSL_SESSION* kept = nullptr;
  SslCtxPtr client = clientCtx();
  // The client cache mode makes OpenSSL call the new-session callback on the client side. Without
  // the internal store the callback's reference is the only copy kept for the test.
  SSL_CTX_set_session_cache_mode(client.get(), SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(client.get(), [](SSL*, SSL_SESSION* s) {
    ++tickets;
    // A further ticket replaces the earlier one, whose reference is released first; kept never
    // owns more than one session.
    if (kept != nullptr) SSL_SESSION_free(kept);
    kept = s;
    return 1;  // the test keeps the reference
  });
  SslCtxPtr server = serverCtx();
  Session first = handshake(server.get(), client.get());
  ASSERT_TRUE(first.ok);
  char byte = 0;
  std::size_t n = 0;
  // The read is expected to fail because the server sent no application data. Its purpose is the
  // side effect: OpenSSL handles the waiting ticket message while looking for data and calls the
  // callback.
  EXPECT_NE(SSL_read_ex(first.client.get(), &byte, 1, &n), 1);  // takes in the tickets, then would block
  ERR_clear_error();
  EXPECT_EQ(tickets, 1);
  ASSERT_NE(kept, nullptr);

  Session again = handshake(server.get(), client.get(), [&](SSL* c) { SSL_set_session(c, kept); });
  ASSERT_TRUE(again.ok);
  EXPECT_EQ(SSL_session_reused(again.client.get()), 1);
  // Releases the reference the callback held on to by returning 1. Clearing the pointer matters
  // because the static outlives the test body, and a repeated run would otherwise free the session
  // twice.
  SSL_SESSION_free(kept);
  kept = nullptr;
}

TEST(ApplyToContextTest, RecordSizingFlag) {
  TlsSettings off;
  off.dynamicRecordSizingDisabled = true;
  // The setting is a negative and FullRecords a positive: disabling dynamic sizing turns full
  // records on, and default settings leave them off. Each temporary context lives until the end of
  // its statement, so get() stays valid during the call.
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
  // The leaf is passed without any intermediate certificates, so it can verify only if the store
  // itself holds the test CA. X509_verify_cert returns 1 for a good chain and 0 or a negative
  // number otherwise; both of the latter count as not trusted.
  std::unique_ptr<X509_STORE_CTX, OsslFree<&X509_STORE_CTX_free>> verify(X509_STORE_CTX_new());
  X509_STORE_CTX_init(verify.get(), SSL_CTX_get_cert_store(ctx), pki().leaf.get(), nullptr);
  return X509_verify_cert(verify.get()) == 1;
}

TEST_P(SystemTrustStoreDeathTest, PreloadedCopyOutlivesTheFiles) {
  const bool preload = GetParam();
  // The process id and the p or n suffix keep concurrent runs and the two cases from sharing
  // files.
  const std::string base = ::testing::TempDir() + "trust_" + std::to_string(::getpid()) + (preload ? "p" : "n");
  const std::string file = base + ".pem", dir = base + ".d";
  // The statement runs in a child process, so the environment changes and the preloaded store do
  // not reach the other tests. The exit code carries the result: 0 when the leaf verifies, 1 when
  // it does not, 8 or 9 when the files could not be set up, so a setup failure matches neither
  // expectation. The files are removed after the optional preload and before the context is built;
  // with preload the child should end with 0, without it with 1.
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
  // Order is kept and the names are joined by colons: 0xC02F gives the first name, 0x002F the
  // second. 0x1301 is a TLS 1.3 suite, which OpenSSL configures apart from this list, and it
  // leaves no trace in the result; neither does 0x0005, which has no name here.
  EXPECT_EQ(CipherListFor({0xC02F, 0x002F, 0x1301, 0x0005}), "ECDHE-RSA-AES128-GCM-SHA256:AES128-SHA");
  EXPECT_EQ(CipherListFor({}), "");
}

// ---- the pinning walk ------------------------------------------------------------------

struct PinCase {
  const char* what;
  // ders are the certificates the peer presents, in DER form. items are named PEM texts, each of
  // which may hold several blocks.
  std::vector<std::string> ders;
  std::vector<CertItem> items;
  bool match;
};
std::ostream& operator<<(std::ostream& os, const PinCase& c) { return os << c.what; }

class PinMatchesTest : public ::testing::TestWithParam<PinCase> {};

TEST_P(PinMatchesTest, ComparesBlocksByteForByte) {
  EXPECT_EQ(PinMatches(GetParam().ders, GetParam().items), GetParam().match);
}

// der wrapped as a PEM block of the given type.
std::string asBlock(const std::string& type, const std::string& der) {
  // PEM_write_bio takes the type as a free label, so the same DER bytes can be wrapped under a
  // name that no certificate reader would look for.
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio(bio.get(), type.c_str(), "", reinterpret_cast<const unsigned char*>(der.data()),
                static_cast<long>(der.size()));
  char* data = nullptr;
  // data points into memory the BIO owns. The returned string copies it before bio is destroyed at
  // the end of the function.
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

// One equal pair is enough, whatever its position: the presented stranger matches nothing, yet the
// CA presented after it does. Text between blocks is passed over and the label is ignored, as the
// "SOMETHING" block shows. Equality covers the whole certificate, so its first 100 bytes do not
// match, and an empty list on either side gives no match.
INSTANTIATE_TEST_SUITE_P(
    Walk, PinMatchesTest,
    ::testing::Values(
        PinCase{"the certificate itself", {derOf(pki().self.get())}, {{"a.pem", pemOf(pki().self.get())}}, true},
        PinCase{"a later block of a later item",
                {derOf(pki().self.get())},
                {{"a.pem", pemOf(pki().ca.get())}, {"b.pem", "junk\n" + pemOf(pki().leaf.get()) + pemOf(pki().self.get())}},
                true},
        PinCase{"any presented certificate", {derOf(pki().stranger.get()), derOf(pki().ca.get())},
                {{"a.pem", pemOf(pki().ca.get())}}, true},
        PinCase{"a block of another type", {derOf(pki().self.get())}, {{"a.pem", asBlock("SOMETHING", derOf(pki().self.get()))}},
                true},
        PinCase{"no equal block", {derOf(pki().stranger.get())}, {{"a.pem", pemOf(pki().self.get()) + pemOf(pki().ca.get())}},
                false},
        PinCase{"a prefix is not equal", {derOf(pki().self.get()).substr(0, 100)}, {{"a.pem", pemOf(pki().self.get())}},
                false},
        PinCase{"nothing presented", {}, {{"a.pem", pemOf(pki().self.get())}}, false},
        PinCase{"no items", {derOf(pki().self.get())}, {}, false}), PrintedName{});

// ---- the peer-certificate check in handshakes (client certificates) ----------------------

struct CheckCase {
  const char* what;
  // The rows use these two as opposites: without chain verification only the leaf may match a pin,
  // with it any presented certificate of the verified chain may.
  bool verifyChain, leafOnly;
  std::vector<std::string> presented;  // "leaf", "self", "stranger", "ca"; first is the leaf
  bool ok;
};
std::ostream& operator<<(std::ostream& os, const CheckCase& c) { return os << c.what; }

class PeerCheckTest : public ::testing::TestWithParam<CheckCase> {};

TEST_P(PeerCheckTest, AcceptsOnlyPinnedCertificatesThatCount) {
  const CheckCase& c = GetParam();
  const Pki& p = pki();
  // The CA files: the CA certificate and the self-signed client certificate.
  PeerCheck check;
  // The check is handed over by address further down, so it is declared in the test body and stays
  // in scope until the handshake is over.
  check.verifyChain = c.verifyChain;
  check.leafOnly = c.leafOnly;
  check.pin = true;
  check.items = {{"ca.pem", pemOf(p.ca.get())}, {"self.pem", pemOf(p.self.get())}};
  check.failure = "Failed to verify client certificate";

  SslCtxPtr server = serverCtx();
  // Makes the CA a trust anchor for the rows that verify the chain. The store takes its own
  // reference, so the shared PKI keeps its certificate.
  X509_STORE_add_cert(SSL_CTX_get_cert_store(server.get()), p.ca.get());
  // VERIFY_PEER makes the server ask for a client certificate. The second flag turns a client that
  // sends none into a failure; without it such a client would be let in before any pin is
  // compared.
  SSL_CTX_set_verify(server.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  InstallPeerCheck(server.get(), &check);

  // Any name other than the three listed yields the CA, so a misspelt name in a row would silently
  // present the CA certificate.
  auto pick = [&](const std::string& n) -> std::pair<X509*, EVP_PKEY*> {
    if (n == "leaf") return {p.leaf.get(), p.leafKey.get()};
    if (n == "self") return {p.self.get(), p.selfKey.get()};
    if (n == "stranger") return {p.stranger.get(), p.strangerKey.get()};
    return {p.ca.get(), p.caKey.get()};
  };
  SslCtxPtr client = clientCtx();
  // The client accepts whatever the server shows, so the outcome of a row depends on the server's
  // check alone.
  SSL_CTX_set_verify(client.get(), SSL_VERIFY_NONE, nullptr);
  auto [cert, key] = pick(c.presented.front());
  SSL_CTX_use_certificate(client.get(), cert);
  SSL_CTX_use_PrivateKey(client.get(), key);
  // The first name is the client's own certificate, set above with its key; the rest are sent
  // along as extra chain certificates and need no key. The add1 form takes its own reference,
  // leaving the shared PKI untouched.
  for (std::size_t i = 1; i < c.presented.size(); ++i) SSL_CTX_add1_chain_cert(client.get(), pick(c.presented[i]).first);

  Session s = handshake(server.get(), client.get());
  EXPECT_EQ(s.ok, c.ok);
}

// The pins are the CA and the self-signed certificate. Presenting leaf and CA under verification
// passes, because the CA is pinned, presented and part of the chain. The leaf alone fails: the
// server finds the CA in its store, but the client did not present it. Leaf plus self fails too,
// since the pinned self-signed certificate has no place in the leaf's chain. Without verification,
// stranger plus CA fails because anyone can send a public CA certificate along.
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

// ---- the server side of a tunnel: choosing a certificate per handshake -------------------

std::string commonName(X509* cert) {
  // The buffer starts zeroed, so a null certificate, or one without a common name, gives an empty
  // string.
  char buf[256] = {};
  if (cert != nullptr) X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, buf, sizeof buf);
  return buf;
}

struct ChoiceCase {
  const char* what;
  const char* sni;          // null: none sent
  const char* sigalgs;      // null: the client's defaults
  const char* tls12Suites;  // not null: a TLS 1.2 client offering only these
  const char* chosen;       // the name of the certificate the client sees
};
std::ostream& operator<<(std::ostream& os, const ChoiceCase& c) { return os << c.what; }

class CertificateChoiceTest : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(CertificateChoiceTest, ByNameAndKeyType) {
  const ChoiceCase& c = GetParam();
  // Static, so that the RSA key and certificate are made once and reused by every row of the
  // table.
  static const EvpPkeyPtr rsaKey = makeKey(true);
  static const X509Ptr rsaCert = makeCert("rsa.test", rsaKey.get(), pki().ca.get(), pki().caKey.get());
  Tunnel t;
  // The order matters for the expected results: the EC pair comes first and is the fallback when
  // no name matches. Its PEM text holds the leaf followed by the issuing CA, the RSA pair's only
  // the leaf.
  t.Listen.Certs = std::vector<CertKeyPair>{
      {"ec.pem", "ec.key", pemOf(pki().leaf.get()) + pemOf(pki().ca.get()), keyPemOf(pki().leafKey.get()), "", "", ""},
      {"rsa.pem", "rsa.key", pemOf(rsaCert.get()), keyPemOf(rsaKey.get()), "", "", ""}};
  auto [server, err] = buildTlsServer(t);
  ASSERT_FALSE(err) << err.text;
  SslCtxPtr client = clientCtx();
  SSL_CTX_set_verify(client.get(), SSL_VERIFY_NONE, nullptr);
  if (c.tls12Suites != nullptr) {
    // A cipher list governs TLS 1.2 and below only, and TLS 1.3 suites do not name a key type.
    // Without this cap the client would negotiate TLS 1.3 and the restriction to RSA or ECDSA
    // suites would have no effect.
    SSL_CTX_set_max_proto_version(client.get(), TLS1_2_VERSION);
    ASSERT_EQ(SSL_CTX_set_cipher_list(client.get(), c.tls12Suites), 1);
  }
  if (c.sigalgs != nullptr) {
    ASSERT_EQ(SSL_CTX_set1_sigalgs_list(client.get(), c.sigalgs), 1);
  }
  // The server name goes in through the prepare hook, before the ClientHello is written. With a
  // null sni nothing is set and the client sends no name.
  Session s = handshake(ContextOf(*server), client.get(), [&](SSL* ssl) {
    if (c.sni != nullptr) SSL_set_tlsext_host_name(ssl, c.sni);
  });
  ASSERT_TRUE(s.ok);
  EXPECT_EQ(commonName(SSL_get0_peer_certificate(s.client.get())), c.chosen);
}

// What the client can use outranks the name. A client asking for rsa.test but accepting only
// ECDSA+SHA256 gets a.test, and one asking for a.test with only an ECDHE-RSA suite gets rsa.test.
// Among usable certificates a matching name decides, and failing that the first in the list.
INSTANTIATE_TEST_SUITE_P(
    Handshakes, CertificateChoiceTest,
    ::testing::Values(ChoiceCase{"no name: the first", nullptr, nullptr, nullptr, "a.test"},
                      ChoiceCase{"the name of the second", "rsa.test", nullptr, nullptr, "rsa.test"},
                      ChoiceCase{"the name of the first", "a.test", nullptr, nullptr, "a.test"},
                      ChoiceCase{"an unknown name: the first", "other.test", nullptr, nullptr, "a.test"},
                      ChoiceCase{"name matches but key type unsupported", "rsa.test", "ECDSA+SHA256", nullptr, "a.test"},
                      ChoiceCase{"only RSA signatures: the first supported", nullptr, "RSA-PSS+SHA256:RSA+SHA256", nullptr,
                                 "rsa.test"},
                      ChoiceCase{"TLS 1.2 with RSA suites only", "a.test", nullptr, "ECDHE-RSA-AES128-GCM-SHA256",
                                 "rsa.test"},
                      ChoiceCase{"TLS 1.2 with ECDSA suites", "rsa.test", nullptr, "ECDHE-ECDSA-AES128-GCM-SHA256",
                                 "a.test"}), PrintedName{});

TEST(BuildTlsServerTest, NoCertificateBuiltIsAnError) {
  Tunnel t;
  // The only pair cannot be parsed, so there is nothing to serve with: the result is an error and
  // a null server. The dial test at the end shows the other side, where an unreadable client pair
  // does not stop the connection.
  t.Listen.Certs = std::vector<CertKeyPair>{{"bad.pem", "bad.key", "not a certificate", "not a key", "", "", ""}};
  auto [server, err] = buildTlsServer(t);
  EXPECT_TRUE(err);
  EXPECT_EQ(server, nullptr);
}

TEST(BuildTlsServerTest, InvalidCustomTextEndsTheProcess) {
  Tunnel t;
  t.Listen.Addr = "127.0.0.1";
  t.Listen.Port = 1;
  // The certificate pair is a valid one, so the exit can be put down to the custom text alone.
  t.Listen.Certs = std::vector<CertKeyPair>{
      {"ec.pem", "ec.key", pemOf(pki().leaf.get()), keyPemOf(pki().leafKey.get()), "", "", ""}};
  t.Listen.Custom = "minVersion: tls1.4";
  // buildTlsServer ends the process here instead of returning an error, so it runs in a child. The
  // last argument is matched against what the child printed on standard error.
  EXPECT_EXIT(buildTlsServer(t), ::testing::ExitedWithCode(2), "listen settings is invalid");
}

// ---- TLS streams on loopback sockets -----------------------------------------------------

// Writes all of data through the stream the way the relay does (records the socket did not
// take are sent before anything else), then closes it.
asio::awaitable<void> writeAll(TlsStream* stream, std::string data, std::error_code* result) {
  // off counts bytes the stream has taken, not bytes the socket has accepted. The loop therefore
  // also runs on while records are unsent, even when all of data is used up. data is held by the
  // coroutine itself; stream and result are borrowed and must outlive it.
  std::size_t off = 0;
  while (off < data.size() || stream->unsent()) {
    std::error_code ec;
    if (stream->unsent()) {
      stream->flush(ec);
    } else {
      off += stream->writeSome(data.data() + off, data.size() - off, ec);
      // writeSome can succeed and still leave records behind. Treating that as would_block waits
      // for the socket before flush is tried, instead of spinning on a full one.
      if (!ec && stream->unsent()) ec = asio::error::would_block;
    }
    // The wait's own result replaces would_block: success leaves ec clear and the loop goes round
    // again, a failed wait ends the writing.
    if (ec == asio::error::would_block) ec = co_await waitFor(*stream, false);
    if (ec) {
      *result = ec;
      break;
    }
  }
  stream->close();
}

// What a blocking client on the other end saw.
struct Received {
  bool connected = false;
  std::string data;
  bool closeNotify = false;
  std::vector<std::size_t> records;  // lengths of the records that came in
};

void recordLengths(int write_p, int, int contentType, const void* buf, std::size_t len, SSL*, void* arg) {
  if (write_p == 0 && contentType == SSL3_RT_HEADER && len == 5) {
    const auto* h = static_cast<const unsigned char*>(buf);
    static_cast<Received*>(arg)->records.push_back((std::size_t{h[3]} << 8) | h[4]);
  }
}

// afterHandshake: runs between the handshake and the first read.
void readAll(int fd, std::size_t want, Received* got, const std::function<void()>& afterHandshake = {}) {
  // The calls below rely on a blocking descriptor. The tests pass sockets on which nothing but a
  // synchronous connect has run, and asio leaves those in blocking mode.
  SslCtxPtr ctx = clientCtx();
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  SslPtr ssl(SSL_new(ctx.get()));
  // SSL_set_fd does not take over the descriptor, so it stays open after ssl is gone and is closed
  // by the asio socket that owns it.
  SSL_set_fd(ssl.get(), fd);
  SSL_set_msg_callback(ssl.get(), &recordLengths);
  SSL_set_msg_callback_arg(ssl.get(), got);
  if (SSL_connect(ssl.get()) != 1) return;
  got->connected = true;
  if (afterHandshake) afterHandshake();
  char buf[65536];
  // Asking for one byte more than wanted keeps the loop reading after the last expected byte. With
  // want at 100 and 100 bytes received it reads once more and sees either the end of the stream or
  // surplus data, which then makes the comparison in the test fail.
  while (got->data.size() < want + 1) {  // reads on to the end of the stream
    std::size_t n = 0;
    if (SSL_read_ex(ssl.get(), buf, sizeof buf, &n) != 1) {
      // ZERO_RETURN is reported only when the peer sent its close_notify, which tells an orderly
      // end from a connection that just broke off.
      got->closeNotify = SSL_get_error(ssl.get(), 0) == SSL_ERROR_ZERO_RETURN;
      break;
    }
    got->data.append(buf, n);
  }
}

// Runs a server stream that writes data, against a blocking client on a loopback socket.
Received serveAndRead(SSL_CTX* ctx, const std::string& data, std::error_code* writeResult) {
  asio::io_context ioc;
  // Port 0 lets the system pick a free port. The connect succeeds before accept is called because
  // the kernel completes it through the listen queue, so one thread can do both in turn.
  asio::ip::tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket client(ioc);
  client.connect(acceptor.local_endpoint());
  TlsStream server = TlsStream::Server(acceptor.accept(), ctx);
  Received got;
  // The client blocks, so it needs a thread of its own while this one runs the server's coroutine.
  // got belongs to the reader until join returns, and is not touched here before that.
  std::thread reader([&, fd = client.native_handle()] { readAll(fd, data.size(), &got); });
  asio::co_spawn(ioc, writeAll(&server, data, writeResult), kRethrow);
  ioc.run();
  reader.join();
  return got;
}

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  // The i / 7 term makes the sequence repeat every 1792 bytes; i * 131 alone would repeat every
  // 256. A lost or swapped 16384-byte record thus changes the data, since 16384 is a multiple of
  // 256 but not of 1792.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return s;
}

TEST(TlsStreamTest, HandshakesInFirstWriteAndSendsSmallRecordsFirst) {
  SslCtxPtr ctx = serverCtx();
  std::string data = pattern(600 * 1024);
  std::error_code result;
  Received got = serveAndRead(ctx.get(), data, &result);
  ASSERT_TRUE(got.connected);
  EXPECT_FALSE(result) << result.message();
  // Compared inside EXPECT_TRUE so that a mismatch does not print 600 KiB of binary data twice.
  EXPECT_TRUE(got.data == data);
  EXPECT_TRUE(got.closeNotify);
  // Data records are those past the handshake and ticket messages (a few hundred bytes).
  std::vector<std::size_t> sizes;
  for (std::size_t len : got.records)
    if (len > 1000) sizes.push_back(len);
  ASSERT_FALSE(sizes.empty());
  // The first data record may carry at most 1400 bytes of content, with 22 allowed for overhead.
  EXPECT_LE(sizes.front(), 1400u + 22u);
  // Later records reach the TLS limit of 16384 bytes of content. TLS 1.3 adds one content-type
  // byte and a 16-byte tag, 16401 in all.
  EXPECT_EQ(*std::max_element(sizes.begin(), sizes.end()), 16384u + 17u);
}

// Two streams of one worker write to clients that read nothing at first: the records each
// socket did not take stay with their own stream while the other writes, and arrive whole
// and in order once the clients read.
TEST(TlsStreamTest, RecordsLeftBySocketsThatAreFullArriveWholeLater) {
  TlsSettings full;
  full.dynamicRecordSizingDisabled = true;
  SslCtxPtr ctx = serverCtx(full);
  asio::io_context ioc;
  asio::ip::tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  // The second text starts 7 bytes into the pattern, so the two differ at equal offsets and
  // records sent on the wrong stream would show. At about 6 MiB each they are meant to be more
  // than a socket takes while its client is not reading.
  const std::string data[2] = {pattern(6 << 20), pattern((6 << 20) + 12345).substr(7)};
  asio::ip::tcp::socket clients[2] = {asio::ip::tcp::socket(ioc), asio::ip::tcp::socket(ioc)};
  TlsStream servers[2];
  for (int i = 0; i < 2; ++i) {
    clients[i].connect(acceptor.local_endpoint());
    servers[i] = TlsStream::Server(acceptor.accept(), ctx.get());
  }
  Received got[2];
  std::error_code results[2];
  // Shared between the writers' thread and the two reader threads, hence atomic.
  std::atomic<int> stalled{0};
  std::thread readers[2];
  for (int i = 0; i < 2; ++i) {
    readers[i] = std::thread([&, i] {
      // Reads nothing until both writers have met a full socket.
      readAll(clients[i].native_handle(), data[i].size(), &got[i], [&] {
        // At most 4000 sleeps of 5 ms, about 20 seconds. If a writer never stalls, the reader goes
        // ahead anyway and the test can finish.
        for (int n = 0; n < 4000 && stalled.load() < 2; ++n) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      });
    });
  }
  // The coroutine uses the lambda's captures, so writer has to live until the io_context has
  // stopped running both of them; it does, being a local of the test.
  auto writer = [&](int i) -> asio::awaitable<void> {
    bool counted = false;
    std::size_t off = 0;
    while (off < data[i].size() || servers[i].unsent()) {
      std::error_code ec;
      if (servers[i].unsent()) {
        servers[i].flush(ec);
      } else {
        // At most 64 KiB per call, so one writer hands over its data in many steps and the two
        // take turns on the single thread running ioc.
        off += servers[i].writeSome(data[i].data() + off, std::min<std::size_t>(64 * 1024, data[i].size() - off), ec);
        if (!ec && servers[i].unsent()) ec = asio::error::would_block;
      }
      // A would_block during the handshake comes with off still 0 and is not counted. Each writer
      // counts once, so stalled reaches 2 only when both have met a full socket.
      if (ec == asio::error::would_block && off > 0 && !counted) {
        counted = true;
        ++stalled;
      }
      if (ec == asio::error::would_block) ec = co_await waitFor(servers[i], false);
      if (ec) {
        results[i] = ec;
        break;
      }
    }
    servers[i].close();
  };
  for (int i = 0; i < 2; ++i) asio::co_spawn(ioc, writer(i), kRethrow);
  ioc.run_for(std::chrono::seconds(60));
  // The readers fill got, so both must have ended before the checks below read it.
  for (auto& r : readers) r.join();
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(got[i].connected) << i;
    EXPECT_FALSE(results[i]) << i << ": " << results[i].message();
    EXPECT_TRUE(got[i].data == data[i]) << i << ": " << got[i].data.size() << " of " << data[i].size() << " bytes";
    EXPECT_TRUE(got[i].closeNotify) << i;
  }
}

TEST(TlsStreamTest, FullRecordsWhenSizingIsDisabled) {
  TlsSettings off;
  off.dynamicRecordSizingDisabled = true;
  SslCtxPtr ctx = serverCtx(off);
  std::string data = pattern(100 * 1024);
  std::error_code result;
  Received got = serveAndRead(ctx.get(), data, &result);
  ASSERT_TRUE(got.connected);
  EXPECT_TRUE(got.data == data);
  std::vector<std::size_t> sizes;
  for (std::size_t len : got.records)
    if (len > 1000) sizes.push_back(len);
  ASSERT_FALSE(sizes.empty());
  // With sizing disabled the very first data record is already full, 16401 bytes, where the
  // default in the earlier test starts at no more than 1422.
  EXPECT_EQ(sizes.front(), 16384u + 17u);
}

TEST(TlsStreamTest, FailedHandshakeFailsTheFirstRead) {
  asio::io_context ioc;
  asio::ip::tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket client(ioc);
  client.connect(acceptor.local_endpoint());
  SslCtxPtr ctx = serverCtx();
  TlsStream server = TlsStream::Server(acceptor.accept(), ctx.get());
  // Plain HTTP where a ClientHello is expected, so the server's handshake, which runs inside
  // readSome, has to fail.
  asio::write(client, asio::buffer(std::string("GET / HTTP/1.0\r\n\r\n")));
  char buf[64];
  std::error_code ec;
  for (int i = 0; i < 100; ++i) {  // bounded: the bytes are already on their way
    server.readSome(buf, sizeof buf, ec);
    if (ec != asio::error::would_block) break;
    asio::co_spawn(ioc, waitFor(server, true), asio::detached);
    ioc.run_one();
    // An io_context that has run out of work stays stopped, and later run_one calls would return
    // at once without restart.
    ioc.restart();
  }
  EXPECT_TRUE(ec);
  EXPECT_NE(ec, asio::error::would_block);
  // A failed handshake must not look like an orderly end of the stream, so eof is ruled out as
  // well as would_block.
  EXPECT_NE(ec, asio::error::eof);
}

// Reads until bytes come or 200 waits have passed; returns what one readSome gave.
asio::awaitable<std::size_t> readOnce(TlsStream* stream, char* buf, std::size_t n, std::error_code* ec) {
  for (int i = 0; i < 200; ++i) {
    std::size_t got = stream->readSome(buf, n, *ec);
    // Everything but would_block goes back to the caller, success and real errors alike. If a wait
    // fails or the 200 tries run out, the result is 0 and ec still says would_block.
    if (*ec != asio::error::would_block) co_return got;
    if (co_await waitFor(*stream, true)) break;
  }
  co_return 0;
}

asio::awaitable<void> writeOnce(TlsStream* stream, const std::string* data, std::error_code* ec) {
  std::size_t off = 0;
  for (int i = 0; i < 10000 && off < data->size(); ++i) {
    off += stream->writeSome(data->data() + off, data->size() - off, *ec);
    // would_block followed by a successful wait tries again. A failed wait falls through to the
    // next line, where ec is still would_block and ends the write with that error left for the
    // caller.
    if (*ec == asio::error::would_block && !co_await waitFor(*stream, false)) continue;
    if (*ec) co_return;
  }
}

// The relay waits instead of reading again only when the stream says the socket is empty:
// after taking a short message whole, not while records or socket bytes are left.
TEST(TlsStreamTest, DrainedOnlyWhenNothingIsLeftToRead) {
  asio::io_context ioc;
  asio::ip::tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket socket(ioc);
  socket.connect(acceptor.local_endpoint());
  SslCtxPtr sctx = serverCtx(), cctx = clientCtx();
  TlsStream server = TlsStream::Server(acceptor.accept(), sctx.get());
  // This stream takes over both the socket and the SSL. Server and client run as coroutines on the
  // same io_context, so no thread is needed.
  TlsStream client = TlsStream::FromPreparedSsl(std::move(socket), SslPtr(SSL_new(cctx.get())));
  const std::string small = "hello", large = pattern(200 * 1024);
  char buf[64 * 1024];
  std::error_code rec, wec;
  // first also serves as a signal: the client coroutine watches it to learn that the small message
  // was read. A plain variable is enough since both coroutines run on one thread.
  std::size_t first = 0, second = 0;
  // Both start at the opposite of what is expected, so a coroutine that never gets as far as
  // asking drained() fails the test.
  bool drainedAfterSmall = false, drainedAfterPart = true;
  auto serverSide = [&]() -> asio::awaitable<void> {
    first = co_await readOnce(&server, buf, sizeof buf, &rec);
    drainedAfterSmall = server.drained();
    // Takes 1000 bytes of a 200 KiB message, so some of it must be left over, either decrypted in
    // the stream or still in the socket.
    second = co_await readOnce(&server, buf, 1000, &rec);
    drainedAfterPart = server.drained();
  };
  auto clientSide = [&]() -> asio::awaitable<void> {
    Error err = co_await client.handshake();
    if (err) co_return;
    co_await writeOnce(&client, &small, &wec);
    // The next bytes go only once the first are read, so they cannot join them.
    for (int i = 0; i < 2000 && first == 0; ++i) {
      // Sleeps on a timer instead of looping, which gives the server coroutine its turn on the
      // shared thread. The wait is limited to 2000 steps of 1 ms.
      asio::steady_timer t(ioc, std::chrono::milliseconds(1));
      co_await t.async_wait(asio::use_awaitable);
    }
    co_await writeOnce(&client, &large, &wec);
  };
  asio::co_spawn(ioc, serverSide(), asio::detached);
  asio::co_spawn(ioc, clientSide(), asio::detached);
  ioc.run_for(std::chrono::seconds(20));
  EXPECT_EQ(first, small.size());
  EXPECT_TRUE(drainedAfterSmall);
  EXPECT_EQ(second, 1000u);
  EXPECT_FALSE(drainedAfterPart);
  EXPECT_FALSE(wec);
}

// A half-close: the server stream sends its close_notify and still reads what the client
// answers after it, up to the client's own close_notify.
TEST(TlsStreamTest, ShutdownWriteEndsOnlyOurDirection) {
  asio::io_context ioc;
  asio::ip::tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket socket(ioc);
  socket.connect(acceptor.local_endpoint());
  SslCtxPtr ctx = serverCtx();
  TlsStream server = TlsStream::Server(acceptor.accept(), ctx.get());
  std::string clientGot;
  bool clientSawCloseNotify = false;
  std::thread client([&, fd = socket.native_handle()] {
    SslCtxPtr cctx = clientCtx();
    SSL_CTX_set_verify(cctx.get(), SSL_VERIFY_NONE, nullptr);
    SslPtr ssl(SSL_new(cctx.get()));
    SSL_set_fd(ssl.get(), fd);
    if (SSL_connect(ssl.get()) != 1) return;
    char buf[256];
    for (int i = 0; i < 100; ++i) {  // bounded: a greeting and the end
      std::size_t n = 0;
      if (SSL_read_ex(ssl.get(), buf, sizeof buf, &n) != 1) {
        clientSawCloseNotify = SSL_get_error(ssl.get(), 0) == SSL_ERROR_ZERO_RETURN;
        break;
      }
      clientGot.append(buf, n);
    }
    std::size_t n = 0;
    // Sent after the server's close_notify has been seen: that message closes one direction only.
    // The length of 13 is the text without its terminating null.
    SSL_write_ex(ssl.get(), "after the end", 13, &n);
    // Sends the client's own close_notify, which the server's read loop is expected to report as
    // eof.
    SSL_shutdown(ssl.get());
  });
  std::string serverGot;
  std::error_code readEnd, shutdownResult;
  auto serverSide = [&]() -> asio::awaitable<void> {
    const std::string greeting = "greeting";
    std::error_code wec;
    co_await writeOnce(&server, &greeting, &wec);
    for (int i = 0; i < 200; ++i) {
      // shutdownWrite may find the socket full, so it is repeated after each wait for writability,
      // up to 200 times.
      server.shutdownWrite(shutdownResult);
      if (shutdownResult != asio::error::would_block) break;
      co_await waitFor(server, false);
    }
    char buf[256];
    for (int i = 0; i < 200; ++i) {
      std::size_t n = server.readSome(buf, sizeof buf, readEnd);
      serverGot.append(buf, n);
      if (readEnd == asio::error::would_block) {
        if (co_await waitFor(server, true)) break;
        continue;
      }
      if (readEnd) break;
    }
  };
  asio::co_spawn(ioc, serverSide(), kRethrow);
  ioc.run_for(std::chrono::seconds(20));
  // The thread writes clientGot and clientSawCloseNotify, so they may be read only after this
  // join.
  client.join();
  EXPECT_FALSE(shutdownResult) << shutdownResult.message();
  EXPECT_EQ(clientGot, "greeting");
  EXPECT_TRUE(clientSawCloseNotify);
  EXPECT_EQ(serverGot, "after the end");
  EXPECT_EQ(readEnd, asio::error::eof);
}

// ---- the TLS dial: configuration reused, warnings repeated, sessions resumed ---------------

// Serves count connections: the handshake, then reads until the client is gone.
asio::awaitable<void> serveConnections(asio::ip::tcp::acceptor* acceptor, SSL_CTX* ctx, int count) {
  // Connections are served strictly one after another, so a second dial gets its handshake only
  // once the first client has gone. After count connections the coroutine ends and stops holding
  // up the io_context.
  for (int i = 0; i < count; ++i) {
    auto [aec, socket] = co_await acceptor->async_accept(kNoThrow);
    if (aec) co_return;
    TlsStream server = TlsStream::Server(std::move(socket), ctx);
    char buf[256];
    for (int round = 0; round < 100; ++round) {  // bounded: the client closes after a byte
      std::error_code ec;
      // The first calls also carry out the handshake. A read that brings data leaves ec clear and
      // the loop goes on until the client closes or something fails.
      server.readSome(buf, sizeof buf, ec);
      if (ec == asio::error::would_block) ec = co_await waitFor(server, true);
      if (ec) break;
    }
    server.close();
  }
}

struct DialOutcome {
  bool ok = false;
  std::string error;
  bool resumed = false;
};

// Dials, takes in what the server sends after its handshake (TLS 1.3 tickets), says one byte
// and closes.
asio::awaitable<DialOutcome> dialOnce(std::shared_ptr<const TunnelRuntime> tunnel) {
  using namespace asio::experimental::awaitable_operators;
  DialOutcome out;
  auto [stream, err] = co_await dialTls(tunnel, Deadline{std::chrono::steady_clock::now() + std::chrono::seconds(20)});
  out.ok = !err;
  out.error = err.text;
  if (err) co_return out;
  // Asked right after the dial, because it describes the handshake just made. The tickets taken in
  // below matter for the next one.
  out.resumed = SSL_session_reused(stream.ssl()) == 1;
  char buf[256];
  for (int round = 0; round < 3; ++round) {  // the tickets come right after the handshake
    std::error_code ec;
    stream.readSome(buf, sizeof buf, ec);
    // Stops as soon as the session can be resumed, meaning the ticket has come in, or when the
    // read gives anything other than would_block.
    if (ec != asio::error::would_block || SSL_SESSION_is_resumable(SSL_get_session(stream.ssl())) == 1) break;
    asio::steady_timer limit(co_await asio::this_coro::executor, std::chrono::seconds(5));
    // Whichever finishes first cancels the other, so a server that sends no ticket costs at most 5
    // seconds a round, 15 in all.
    co_await (waitFor(stream, true) || limit.async_wait(asio::use_awaitable));
  }
  std::error_code ec;
  stream.writeSome("x", 1, ec);
  stream.close();
  co_return out;
}

asio::awaitable<void> dialTwice(std::shared_ptr<const TunnelRuntime> tunnel, DialOutcome* first, DialOutcome* second) {
  *first = co_await dialOnce(tunnel);
  *second = co_await dialOnce(tunnel);
}

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  // Moves on by one character after each hit, so overlapping matches count: "aa" occurs twice in
  // "aaa".
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(DialTlsTest, ReusedConfigurationRepeatsWarningsAndResumes) {
  std::signal(SIGPIPE, SIG_IGN);  // as the daemon has it: a closed peer is an error, not the end
  asio::io_context ioc;
  asio::ip::tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  SslCtxPtr ctx = serverCtx();
  auto tunnel = std::make_shared<Tunnel>();
  tunnel->Connect.Addr = "127.0.0.1";
  tunnel->Connect.Port = acceptor.local_endpoint().port();
  tunnel->Connect.ConnectTLS = true;
  // The server's certificate is issued by the test CA, which this tunnel is given no way to trust,
  // so server verification is turned off.
  tunnel->Connect.ServerVerify = "skip";
  // A pair that cannot be loaded. The dials are expected to succeed without it, each leaving a
  // warning.
  tunnel->Connect.Certs = std::vector<CertKeyPair>{{"bad.pem", "bad.key", "no certificate", "no key", "", "", ""}};

  asio::co_spawn(ioc, serveConnections(&acceptor, ctx.get(), 2), kRethrow);
  DialOutcome first, second;
  ::testing::internal::CaptureStderr();
  // Standard error is already captured at this point, so a warning given while building the
  // runtime would count towards the total checked below.
  auto [runtime, berr] = BuildRuntime(*tunnel, nullptr, BuildFor::Start);
  ASSERT_FALSE(berr) << berr.text;
  // Both dials share one runtime and run in sequence. The first stays connected until the ticket
  // has come in, which is what the second needs in order to resume.
  asio::co_spawn(ioc, dialTwice(runtime, &first, &second), kRethrow);
  ioc.run();
  std::string err = ::testing::internal::GetCapturedStderr();

  ASSERT_TRUE(first.ok) << first.error;
  ASSERT_TRUE(second.ok) << second.error;
  // Exactly two for one build and two dials: reusing the configuration must neither swallow the
  // warning on the second dial nor add a further one.
  EXPECT_EQ(occurrences(err, "Failed to load client certificate and private key: "), 2u) << err;
  EXPECT_FALSE(first.resumed);
  EXPECT_TRUE(second.resumed);
}

}  // namespace
}  // namespace veltrane
