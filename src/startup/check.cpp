// The configuration check: the files, certificates, TLS settings and addresses of every
// tunnel, reported one finding per line.
#include "startup/check.h"

#include <asio.hpp>

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "base/globals.h"
#include "base/messages.h"
#include "base/status.h"
#include "base/verbs.h"
#include "config/discovery.h"
#include "config/extension_values.h"
#include "config/findings.h"
#include "config/key_pair.h"
#include "config/load_files.h"
#include "config/records.h"
#include "startup/user_ids.h"
#include "tunnel/address.h"
#include "tunnel/custom_settings.h"
#include "tunnel/listener.h"
#include "tunnel/tls_inspect.h"

namespace veltrane {
namespace {

constexpr std::int64_t kDay = 24 * 60 * 60;
constexpr std::int64_t kSoonDays = 30;
constexpr std::string_view kWholeConfig = "the configuration";

struct Report {
  int errors = 0;
  int warnings = 0;

  void add(Finding kind, std::string_view format, Args args) {
    if (kind == Finding::Error) ++errors;
    if (kind == Finding::Warning) ++warnings;
    WriteOut(BuildFinding(kind, options.mono, format, args));
  }
};

// Where a tunnel listens, for finding two tunnels on one address and port.
struct Bound {
  std::string name;
  std::vector<asio::ip::tcp::endpoint> endpoints;  // what its listener binds: the wildcard's two, else one
};

// Whether two listening sockets with SO_REUSEADDR cannot both bind.
bool clash(const asio::ip::tcp::endpoint& x, const asio::ip::tcp::endpoint& y) {
  if (x.port() != y.port()) return false;
  if (x == y) return true;
#if defined(__linux__)
  // Linux keeps a wildcard listener's port from every address of its family, and the IPv6
  // wildcard's from IPv4 too (the dual-stack default); BSD systems let the specific address bind.
  auto covers = [](const asio::ip::tcp::endpoint& any, const asio::ip::tcp::endpoint& other) {
    return any.address().is_unspecified() && (any.address().is_v6() || other.address().is_v4());
  };
  return covers(x, y) || covers(y, x);
#else
  return false;
#endif
}

bool overlaps(const Bound& a, const Bound& b) {
  for (const auto& x : a.endpoints)
    for (const auto& y : b.endpoints)
      if (clash(x, y)) return true;
  return false;
}

// A name of a certificate as the report shows it: as it is when it is plain, else quoted, so
// that a certificate cannot write control sequences to the terminal or blur the list.
std::string shownName(const std::string& n) {
  for (unsigned char c : n) {
    if (c <= ' ' || c >= 0x7f || c == '"' || c == ',') return Quote(n);
  }
  return n.empty() ? Quote(n) : n;
}

std::string joinNames(const std::vector<std::string>& names) {
  if (names.empty()) return "none";
  std::string out;
  for (const std::string& n : names) {
    if (!out.empty()) out += ", ";
    out += shownName(n);
  }
  return out;
}

// One certificate's facts and validity; what names it in the report ("listen certificate 0
// (/etc/veltrane/a.pem)").
void reportCertificate(Report& r, const std::string& name, const std::string& what, X509* cert, std::int64_t now) {
  CertFacts f = DescribeCertificate(cert);
  r.add(Finding::Info, "%s: %s: subject %s, issuer %s, names %s, valid until %s",
        {name, what, Quote(f.subject), Quote(f.issuer), joinNames(f.names), UtcText(f.notAfter)});
  if (f.notAfter <= now) {
    r.add(Finding::Error, "%s: %s expired on %s", {name, what, UtcText(f.notAfter)});
  } else if (f.notAfter - now < kSoonDays * kDay) {
    r.add(Finding::Warning, "%s: %s expires in %d days, on %s",
          {name, what, (f.notAfter - now) / kDay, UtcText(f.notAfter)});
  }
  if (f.notBefore > now) r.add(Finding::Error, "%s: %s is not valid before %s", {name, what, UtcText(f.notBefore)});
}

struct Side {
  std::string_view word;  // "listen" or "connect"
  bool server;            // the pairs are server certificates
  const std::optional<std::vector<CertKeyPair>>& certs;
  const std::optional<std::vector<CertItem>>& caDatas;
  const std::string& custom;
};

// The custom text, the side's context, each pair as served and each CA certificate of a TLS side.
void checkTlsSide(Report& r, const std::string& name, const Side& side, std::int64_t now) {
  TlsSettings settings;
  if (Error err = applyCustom(side.custom, settings)) {
    r.add(Finding::Error, "%s: %s custom settings are invalid: %s", {name, side.word, err.text});
  }
  auto [ctx, ctxErr] = ContextWith(settings, side.server);
  if (ctxErr) r.add(Finding::Error, "%s: %s custom settings are refused by the TLS library: %s", {name, side.word, ctxErr.text});

  static const std::vector<CertItem> kNoItems;
  const std::vector<CertItem>& items = side.caDatas ? *side.caDatas : kNoItems;
  if (side.certs) {
    int j = 0;
    for (const CertKeyPair& pair : *side.certs) {
      std::string what = Format("%s certificate %d (%s)", {side.word, j++, pair.CertFile});
      // A pair that does not build was reported by the loader already.
      auto [kp, err] = X509KeyPair(pair.CertPem, pair.KeyPem, pair.Passphrase);
      if (err || kp.chain.empty()) continue;
      for (std::size_t k = 0; k < kp.chain.size(); ++k) {
        std::string part = k == 0 ? what : Format("%s, intermediate %d", {what, k});
        reportCertificate(r, name, part, kp.chain[k].get(), now);
      }
      std::size_t intermediates = kp.chain.size() - 1;
      if (!InIssuingOrder(kp)) r.add(Finding::Warning, "%s: %s: the intermediates are not in issuing order", {name, what});
      ChainVerdict v = VerifyServedChain(kp, items, side.server);
      if (v.trust == ChainTrust::CaFiles) {
        r.add(Finding::Info, "%s: %s: the chain (leaf and %d intermediates) verifies against the CA files",
              {name, what, intermediates});
      } else if (v.trust == ChainTrust::SystemStore) {
        r.add(Finding::Info, "%s: %s: the chain (leaf and %d intermediates) verifies against the system store",
              {name, what, intermediates});
      } else {
        // A private CA is common between tunnels: the peer then needs it, which is worth a
        // warning, not an error.
        r.add(Finding::Warning,
              "%s: %s: the chain (leaf and %d intermediates) verifies against neither the CA files nor the system "
              "store (%s)",
              {name, what, intermediates, v.reason});
      }
      if (ctx) {
        if (Error e = TakesPair(ctx.get(), kp)) {
          r.add(Finding::Error, "%s: %s cannot be used with the side's TLS settings: %s", {name, what, e.text});
        }
      }
    }
  }
  for (const CertItem& item : items) {
    std::vector<X509Ptr> cas = CertificatesFromPem(item.CertPem);
    for (std::size_t k = 0; k < cas.size(); ++k) {
      reportCertificate(r, name, Format("%s CA file %s, certificate %d", {side.word, item.CertFile, k}), cas[k].get(),
                        now);
    }
  }
}

bool knownClientAuth(const std::string& mode) {
  for (std::string_view m : {"", "no", "request", "any", "optional", "required"})
    if (mode == m) return true;
  return false;
}

void checkListen(Report& r, const std::string& name, const Tunnel& t, std::int64_t now) {
  const TCPListen& listen = t.Listen;
  bool tls = listen.Certs && !listen.Certs->empty();
  if (!tls) {
    if (!listen.Custom.empty()) {
      r.add(Finding::Warning, "%s: listen custom settings are ignored: the listener is plain TCP", {name});
    }
    return;
  }
  if (!knownClientAuth(listen.ClientAuth)) {
    r.add(Finding::Error, "%s: client-auth %q is not a known mode; clients are not asked for a certificate",
          {name, listen.ClientAuth});
  }
  bool noCa = !listen.CADatas || listen.CADatas->empty();
  if (listen.ClientVerify == "cert") {
    if (listen.ClientAuth.empty() || listen.ClientAuth == "no" || !knownClientAuth(listen.ClientAuth)) {
      r.add(Finding::Warning, "%s: client-verify \"cert\" has no effect: clients are not asked for a certificate",
            {name});
    } else if (noCa && (listen.ClientAuth == "request" || listen.ClientAuth == "any")) {
      // With "optional" and "required" the loader has named the missing CA files already.
      r.add(Finding::Error, "%s: client-verify \"cert\" without CA certificates: every client fails", {name});
    }
  }
  checkTlsSide(r, name, Side{"listen", true, listen.Certs, listen.CADatas, listen.Custom}, now);
}

void checkConnect(Report& r, const std::string& name, const Tunnel& t, std::int64_t now) {
  const TCPConnect& connect = t.Connect;
  if (connect.Port < 1 || connect.Port > 65535) {
    r.add(Finding::Error, "%s: connect port %d is out of range (1 to 65535)", {name, connect.Port});
  }
  if (connect.Timeout < 0) {
    r.add(Finding::Warning, "%s: connect timeout %d is negative: every dial fails at once", {name, connect.Timeout});
  }
  if (!connect.ConnectTLS) {
    if (!connect.Custom.empty()) {
      r.add(Finding::Warning, "%s: connect custom settings are ignored: the backend is reached in plain TCP", {name});
    }
    return;
  }
  bool noCa = !connect.CADatas || connect.CADatas->empty();
  if (connect.ServerVerify == "cert" && noCa) {
    r.add(Finding::Error, "%s: server-verify \"cert\" without CA certificates: every dial fails", {name});
  }
  checkTlsSide(r, name, Side{"connect", false, connect.Certs, connect.CADatas, connect.Custom}, now);
}

// The listen port and address; a resolved address is remembered for the overlap test.
void checkListenAddress(Report& r, const std::string& name, const Tunnel& t, asio::io_context& io,
                        std::vector<Bound>& bound) {
  const TCPListen& listen = t.Listen;
  if (listen.Port < 0 || listen.Port > 65535) {
    r.add(Finding::Error, "%s: listen port %d is out of range (0 to 65535)", {name, listen.Port});
    return;
  }
  if (listen.Port == 0) {
    r.add(Finding::Warning, "%s: listen port 0: the system chooses a free port and nothing reports which", {name});
  }
  std::string address = JoinHostPort(listen.Addr, listen.Port);
  auto [endpoints, err] = ListenEndpoints(io.get_executor(), address);
  if (err) {
    r.add(Finding::Error, "%s: the listen address does not resolve: %s", {name, err.text});
    return;
  }
  if (listen.Port == 0) return;  // every such listener gets a port of its own
  // A named host listens on its first address only, as the listener does.
  if (!listen.Addr.empty() && endpoints.size() > 1) endpoints.resize(1);
  Bound b{name, std::move(endpoints)};
  for (const Bound& other : bound) {
    if (overlaps(b, other)) {
      r.add(Finding::Error, "%s: listens on the same address and port as %s", {name, other.name});
      break;
    }
  }
  bound.push_back(std::move(b));
}

}  // namespace

void runCheck() {
  Report r;
  std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  asio::io_context io;
  std::vector<Bound> bound;

  if (!config.User.empty()) {
    if (Error err = GetUserIds(config.User, config.Group).err) {
      r.add(Finding::Error, "%s: run-as user %q or group %q cannot be found: %s",
            {kWholeConfig, config.User, config.Group, err.text});
    }
  }
  if (auto fault = FindValueFault(config)) {
    if (fault->text) {
      r.add(Finding::Error, "%s: %s %q is not a known value", {fault->tunnel, fault->key, *fault->text});
    } else {
      r.add(Finding::Error, "%s: %s %d is out of range", {fault->tunnel, fault->key, fault->value});
    }
  }
  int count = config.Tunnels ? static_cast<int>(config.Tunnels->size()) : 0;
  // What a start only warns about (a key that matches no field, a verification mode that means
  // nothing) is an error here: the start goes on without what the operator meant.
  auto reportFindings = [&r](std::int32_t tunnel, std::string_view name) {
    for (const ConfigFinding& f : configFindings) {
      if (f.tunnel == tunnel) r.add(Finding::Error, "%s: %s", {name, FindingText(f, config)});
    }
  };
  reportFindings(-1, kWholeConfig);
  if (Error err = loadTicketKeys(config)) {
    r.add(Finding::Error, "%s: %s", {kWholeConfig, Format(Text(Message::ReadTicketKeysFile), {config.TicketKeys}) +
                                                       " Error: " + err.text + "."});
  }
  if (count == 0) r.add(Finding::Warning, "%s: there are no tunnels: a start serves nothing", {kWholeConfig});

  for (int i = 0; i < count; ++i) {
    Tunnel& t = (*config.Tunnels)[static_cast<std::size_t>(i)];
    const std::string name = Name(t);
    bool listenTls = t.Listen.Certs && !t.Listen.Certs->empty();
    r.add(Finding::Info, "%s: tunnel %d, %s listener, %s backend",
          {name, i, listenTls ? "TLS" : "plain TCP", t.Connect.ConnectTLS ? "TLS" : "plain TCP"});
    reportFindings(i, name);
    // The loader's own wording, on one line with its error.
    loadTunnelFiles(t, i, [&r, &name](std::string_view format, Args args, const Error* err) {
      std::string text = Format(format, args);
      if (err != nullptr) text += " Error: " + err->text + ".";
      r.add(Finding::Error, "%s: %s", {name, text});
    });
    checkListenAddress(r, name, t, io, bound);
    checkListen(r, name, t, now);
    checkConnect(r, name, t, now);
  }

  if (r.errors > 0) {
    OutputError(true, 2, options.mono, "Configuration check: %d error(s) and %d warning(s) in %d tunnel(s).",
                {r.errors, r.warnings, count});
  }
  OutputError(false, 0, options.mono, "Configuration check: no errors and %d warning(s) in %d tunnel(s).",
              {r.warnings, count});
}

}  // namespace veltrane
