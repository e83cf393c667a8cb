// The TLS connecting side: the tunnel's client configuration, built once, and per connection
// the dial and the handshake under the one deadline.
#include "tunnel/tls_connect.h"

#include <openssl/x509v3.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/globals.h"
#include "base/messages.h"
#include "base/status.h"
#include "tunnel/address.h"
#include "tunnel/deadline.h"
#include "tunnel/dial.h"
#include "tunnel/error_code.h"
#include "tunnel/proxy_io.h"
#include "tunnel/runtime.h"
#include "tunnel/tls_context.h"

namespace veltrane {
namespace {

using SslSessionPtr = std::unique_ptr<SSL_SESSION, OsslFree<&SSL_SESSION_free>>;

}  // namespace

// The client configuration built from one tunnel record; lives as long as the runtime and
// the streams that use it.
struct TlsClient : TlsSide {
  // The warnings the build gave, written again by every dial that uses it.
  std::vector<std::function<void()>> warnings;
  // The latest resumable session with the backend (the record fixes its address and name).
  std::mutex sessionMutex;
  SslSessionPtr session;
};

namespace {

// Keeps the newest resumable session the backend gave (TLS 1.3 tickets arrive after the
// handshake, so this runs whenever one does).
int keepSession(SSL* ssl, SSL_SESSION* session) {
  auto* side = static_cast<TlsClient*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  if (side == nullptr || SSL_SESSION_is_resumable(session) != 1) return 0;
  std::lock_guard<std::mutex> lock(side->sessionMutex);
  side->session.reset(session);  // the reference passed in is ours now
  return 1;
}

// Offers the first client certificate that suits the server's request (key type and
// acceptable CA names), else the first whose key type suits, else none.
int chooseClientCertificate(SSL* ssl, void* arg) {
  const auto* side = static_cast<const TlsClient*>(arg);
  const CertKey* fallback = nullptr;
  const CertKey* chosen = nullptr;
  for (const CertKey& ck : side->certs) {
    int flags = SSL_check_chain(ssl, ck.leaf.get(), ck.key.get(), ck.chain.get());
    bool keyFits = SSL_version(ssl) >= TLS1_3_VERSION ? (flags & CERT_PKEY_EE_SIGNATURE) != 0
                                                      : (flags & CERT_PKEY_SIGN) != 0;
    if (!keyFits) continue;
    if ((flags & CERT_PKEY_ISSUER_NAME) != 0) {
      chosen = &ck;
      break;
    }
    if (fallback == nullptr) fallback = &ck;
  }
  if (chosen == nullptr) chosen = fallback;
  ERR_clear_error();
  if (chosen != nullptr &&
      SSL_use_cert_and_key(ssl, chosen->leaf.get(), chosen->key.get(), chosen->chain.get(), 1) != 1)
    return 0;
  return 1;
}

}  // namespace

Result<std::shared_ptr<TlsClient>> buildTlsClient(const Tunnel& tunnel, BuildFor mode) {
  const TCPConnect& connect = tunnel.Connect;
  auto side = std::make_shared<TlsClient>();
  Error serr = StartSide(*side, tunnel, false, [&side, name = Name(tunnel)](std::size_t i, const Error& err) {
    side->warnings.push_back([err, name, i = static_cast<int>(i)] {
      CheckError(err, false, -1, options.mono, "Failed to load client certificate and private key: %s - %d.",
                 {name, i});
    });
  });
  if (serr) return {nullptr, serr};
  SSL_CTX* c = side->ctx.get();
  bool skip = connect.ServerVerify == "skip";

  if (!skip) {
    if (connect.CACerts && !connect.CACerts->empty()) {
      std::vector<CertItem> none;
      const std::vector<CertItem>& items = connect.CADatas ? *connect.CADatas : none;
      std::vector<std::size_t> empty;
      CaPool pool = BuildCaPool(items, &empty);
      for (std::size_t i : empty) {
        side->warnings.push_back([file = items[i].CertFile] {
          OutputError(false, -1, options.mono, Text(Message::LoadCaCertificateFile), {file});
        });
      }
      if (!pool.store) return {nullptr, TakeOpensslError()};
      SSL_CTX_set_cert_store(c, pool.store.release());
    } else {
      UseSystemTrustStore(c);
    }
  }
  SSL_CTX_set_verify(c, skip ? SSL_VERIFY_NONE : SSL_VERIFY_PEER, nullptr);
  if (connect.ServerVerify == "cert") {
    side->check.verifyChain = true;
    side->check.pin = true;
    if (connect.CADatas) side->check.items = *connect.CADatas;
    side->check.failure = "Failed to verify server certificate";
    InstallPeerCheck(c, &side->check);
  }
  if (!side->certs.empty()) SSL_CTX_set_cert_cb(c, &chooseClientCertificate, side.get());

  auto [settings, ferr] = FinishSide(*side, tunnel, false, mode);
  if (ferr) return {nullptr, ferr};

  // Resuming skips nothing that was not checked for this very configuration, server name
  // and backend; without tickets nothing resumes.
  if (!settings.sessionTicketsDisabled) {
    SSL_CTX_set_app_data(c, side.get());
    SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(c, &keepSession);
  }
  return {std::move(side), {}};
}

namespace {

// Sets the server name on the connection: SNI only for a host name, and the check of
// the server's certificate for that name or IP address unless verification is skipped.
Error setServerName(SSL* ssl, const std::string& name, bool verify) {
  std::error_code ec;
  asio::ip::make_address(name, ec);
  bool isIp = !ec;
  ERR_clear_error();
  if (!isIp && !name.empty() && SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) return TakeOpensslError();
  if (!verify) return {};
  // An empty name would verify against nothing at all.
  if (name.empty()) return MakeError("no server name to verify the backend's certificate against");
  if (isIp) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) != 1) return TakeOpensslError();
  } else {
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set1_host(ssl, name.c_str()) != 1) return TakeOpensslError();
  }
  return {};
}

}  // namespace

asio::awaitable<Result<TlsStream>> dialTls(std::shared_ptr<const TunnelRuntime> runtime, Deadline deadline,
                                           std::string preface) {
  using namespace asio::experimental::awaitable_operators;
  const TCPConnect& connect = runtime->record->Connect;
  std::string serverName = !connect.ServerName.empty() ? connect.ServerName : connect.Addr;
  if (!runtime->client) co_return Result<TlsStream>{TlsStream(), runtime->clientError};
  const std::shared_ptr<TlsClient>& side = runtime->client;
  for (const auto& warn : side->warnings) warn();

  auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(executor);
  if (Error derr = co_await dialTcp(socket, connect.Addr, connect.Port, deadline))
    co_return Result<TlsStream>{TlsStream(), derr};
  if (Error werr = co_await writePreface(socket, preface, deadline)) co_return Result<TlsStream>{TlsStream(), werr};

  ERR_clear_error();
  SslPtr ssl(SSL_new(side->ctx.get()));
  if (!ssl) co_return Result<TlsStream>{TlsStream(), TakeOpensslError()};
  if (Error nerr = setServerName(ssl.get(), serverName, connect.ServerVerify != "skip"))
    co_return Result<TlsStream>{TlsStream(), nerr};
  {
    std::lock_guard<std::mutex> lock(side->sessionMutex);
    if (side->session) SSL_set_session(ssl.get(), side->session.get());
  }
  TlsStream stream = TlsStream::FromPreparedSsl(std::move(socket), std::move(ssl), side);

  Error herr;
  if (deadline.at) {
    auto first = co_await (stream.handshake() || sleepUntil(*deadline.at));
    herr = first.index() == 0 ? std::get<0>(first) : CodeError(std::make_error_code(std::errc::timed_out), "TLS handshake", JoinHostPort(connect.Addr, connect.Port));
  } else {
    herr = co_await stream.handshake();
  }
  if (herr) {
    stream.close();
    co_return Result<TlsStream>{TlsStream(), herr};
  }
  co_return Result<TlsStream>{std::move(stream), {}};
}

}  // namespace veltrane
