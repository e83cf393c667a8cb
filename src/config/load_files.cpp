// Loading certificate, key and CA files into the configuration before any tunnel runs, so
// that the daemon copy never needs the files or a terminal.
#include "config/load_files.h"

#include <string>
#include <vector>

#include "base/fileio.h"
#include "base/globals.h"
#include "base/messages.h"
#include "base/path.h"
#include "base/status.h"
#include "base/text.h"
#include "base/verbs.h"
#include "config/discovery.h"
#include "config/key_pair.h"
#include "config/passphrase_source.h"
#include "config/records.h"
#include "config/ticket_keys.h"
#include "terminal/password.h"

namespace veltrane {

std::string ResolveConfigName(std::string_view name) {
  std::string_view trimmed = TrimSpace(name);
  if (trimmed.empty() || trimmed.front() == '/') return std::string(trimmed);
  return JoinPath(DirName(configPath), trimmed);
}

namespace {

std::string resolve(std::string_view name) { return ResolveConfigName(name); }

// The messages of one side: the listen side speaks of server files, the connect side of
// client files.
struct SideWords {
  std::string_view certRequired;
  std::string_view certRead;
  std::string_view keyRequired;
  std::string_view keyRead;
  std::string_view pair;
};

constexpr SideWords kServerWords{
    "The server certificate file is required: %d:%s - %d.",
    "Failed to read server certificate file: %s.",
    "The server private file is required: %d:%s - %d.",
    "Failed to read server private key file: %s.",
    Text(Message::LoadServerCertificate),
};

constexpr SideWords kClientWords{
    "The client certificate file is required: %d:%s - %d.",
    "Failed to read client certificate file: %s.",
    "The client private file is required: %d:%s - %d.",
    "Failed to read client private key file: %s.",
    "Failed to load client certificate: %s.",
};

constexpr int kAttempts = 3;

struct TunnelLoad {
  int index;
  std::string name;
  const LoadReport& report;
  const ReloadPassphrases* reload;
  bool failed = false;

  // A problem that fails the tunnel.
  void fail(std::string_view format, Args args, const Error* err = nullptr) {
    report(format, args, err);
    failed = true;
  }
};

// Reads one file of a pair into its name and PEM fields; a blank name is only reported.
void loadPairFile(TunnelLoad& t, int j, std::string& file, std::string& pem, std::string_view required,
                  std::string_view readFailed) {
  std::string path = resolve(file);
  if (path.empty()) {
    t.fail(required, {t.index, t.name, j});
    return;
  }
  auto [text, err] = ReadWholeFile(path);
  if (err) t.fail(readFailed, {path}, &err);
  file = path;
  pem = std::move(text);
}

// The pass phrase of a pair from its file or its command, the first of the two that is
// set; nothing is asked on the terminal.
Result<std::string> sourcedPassphrase(const CertKeyPair& pair) {
  if (!TrimSpace(pair.PassphraseFile).empty()) return PassphraseFromFile(resolve(pair.PassphraseFile));
  return PassphraseFromCommand(pair.PassphraseCommand);
}

// Proves that the pair opens. Without a configured pass phrase, one from the pair's file or
// command is taken when the key needs one, and a wrong one fails the pair at once (a service
// has no terminal to ask on); otherwise the operator is asked while the pass phrase is wrong.
void loadPair(TunnelLoad& t, int j, CertKeyPair& pair, const SideWords& words) {
  const std::string certName = pair.CertFile;  // as configured, for the messages
  const std::string keyName = pair.KeyFile;    // as configured, for the prompt
  loadPairFile(t, j, pair.CertFile, pair.CertPem, words.certRequired, words.certRead);
  loadPairFile(t, j, pair.KeyFile, pair.KeyPem, words.keyRequired, words.keyRead);

  const bool sourced = pair.Passphrase.empty() &&
                       (!TrimSpace(pair.PassphraseFile).empty() || !TrimSpace(pair.PassphraseCommand).empty());
  const std::string* before = nullptr;  // what opened this key file before a reload
  if (t.reload != nullptr && t.reload->byKeyFile != nullptr) {
    auto it = t.reload->byKeyFile->find(pair.KeyFile);
    if (it != t.reload->byKeyFile->end() && it->second != pair.Passphrase) before = &it->second;
  }
  bool sourceTried = false;
  Error last;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    last = X509KeyPair(pair.CertPem, pair.KeyPem, pair.Passphrase).err;
    if (!last || last.text != kWrongPassphrase || attempt == kAttempts) break;
    if (t.reload != nullptr) {
      // Nobody to ask: the pass phrase of before, then the pair's own source, once each.
      if (before != nullptr) {
        WipeSecret(pair.Passphrase);
        pair.Passphrase.assign(*before);
        pair.PassphraseKept = true;
        before = nullptr;
        continue;
      }
      if (sourced && !sourceTried) {
        sourceTried = true;
        if (TrimSpace(pair.PassphraseFile).empty() && !t.reload->commands) {
          last = MakeError("a pass phrase command cannot run once the process is confined");
          break;
        }
        auto [phrase, err] = sourcedPassphrase(pair);
        if (err) {
          last = err;
          break;
        }
        WipeSecret(pair.Passphrase);
        pair.Passphrase.assign(phrase);
        WipeSecret(phrase);
        continue;
      }
      if (!sourced && pair.Passphrase.empty())
        last = MakeError("the key needs a pass phrase, and none opened this key file before");
      break;
    }
    if (sourced) {
      if (attempt > 1) break;  // the file's or command's pass phrase is wrong: no prompt
      auto [phrase, err] = sourcedPassphrase(pair);
      if (err) {
        last = err;
        break;
      }
      pair.Passphrase.assign(phrase);  // a copy, so that the source's buffer can be wiped
      pair.PassphraseKept = TrimSpace(pair.PassphraseFile).empty();
      WipeSecret(phrase);
      continue;
    }
    auto [answer, err] = GetPassword(Format("Enter %s pass phrase: ", {keyName}), 2);
    if (!err) {
      WipeSecret(pair.Passphrase);
      pair.Passphrase = std::move(answer);
      pair.PassphraseKept = true;
    } else {
      WipeSecret(answer);  // a failed prompt leaves the pass phrase as it was
    }
  }
  if (last) t.fail(words.pair, {certName}, &last);
}

// Rebuilds the CA texts of a side from its CA files; only files that hold a certificate
// count.
void loadCaList(TunnelLoad& t, std::optional<std::vector<std::string>>& caCerts,
                std::optional<std::vector<CertItem>>& caDatas) {
  caDatas = std::vector<CertItem>{};
  if (!caCerts) return;
  for (std::string& entry : *caCerts) {
    entry = resolve(entry);
    auto [text, err] = ReadWholeFile(entry);
    if (err) {
      t.fail("Failed to read CA certificate file: %s.", {entry}, &err);
      continue;
    }
    if (HoldsCertificate(text)) {
      caDatas->push_back(CertItem{entry, std::move(text)});
    } else {
      t.fail(Text(Message::LoadCaCertificateFile), {entry});
    }
  }
}

void loadPairs(TunnelLoad& t, std::optional<std::vector<CertKeyPair>>& certs, const SideWords& words) {
  if (!certs) return;
  int j = 0;
  for (CertKeyPair& pair : *certs) loadPair(t, j++, pair, words);
}

}  // namespace

bool loadTunnelFiles(Tunnel& tunnel, int index, const LoadReport& report, const ReloadPassphrases* reload) {
  TCPListen& listen = tunnel.Listen;
  TCPConnect& connect = tunnel.Connect;
  listen.ClientAuth = ToLower(TrimSpace(listen.ClientAuth));
  listen.ClientVerify = ToLower(TrimSpace(listen.ClientVerify));
  connect.ServerVerify = ToLower(TrimSpace(connect.ServerVerify));

  TunnelLoad t{index, Name(tunnel), report, reload};
  bool hasPairs = listen.Certs && !listen.Certs->empty();
  bool noCa = !listen.CACerts || listen.CACerts->empty();
  const std::string& auth = listen.ClientAuth;
  if (hasPairs && noCa && (auth == "any" || auth == "optional" || auth == "required")) {
    t.fail("The CA certificate is required to validate client certificates: %d:%s.", {t.index, t.name});
  }

  loadPairs(t, listen.Certs, kServerWords);
  loadCaList(t, listen.CACerts, listen.CADatas);
  if (connect.ConnectTLS) {
    loadPairs(t, connect.Certs, kClientWords);
    loadCaList(t, connect.CACerts, connect.CADatas);
  }
  return t.failed;
}

Error loadTicketKeys(Config& cfg) {
  WipeSecret(cfg.TicketKeysData);
  cfg.TicketKeysData.clear();  // only the file gives keys, whatever the configuration wrote
  if (TrimSpace(cfg.TicketKeys).empty()) return {};
  auto [lines, err] = ReadTicketKeysFile(resolve(cfg.TicketKeys));
  if (err) return err;
  cfg.TicketKeysData = std::move(lines);
  return {};
}

void loadFiles() {
  // The serving process may be a daemon copy, which reads its configuration from elsewhere.
  if (!config.PidFile.empty()) config.PidFile = resolve(config.PidFile);
  if (!config.ControlSocket.empty()) config.ControlSocket = resolve(config.ControlSocket);
  CheckError(loadTicketKeys(config), true, 2, options.mono, Text(Message::ReadTicketKeysFile),
             {config.TicketKeys});
  if (!config.Tunnels) return;
  // A start writes every problem as a warning as it is found.
  const LoadReport warn = [](std::string_view format, Args args, const Error* err) {
    if (err != nullptr) {
      CheckError(*err, false, -1, options.mono, format, args);
    } else {
      OutputError(false, -1, options.mono, format, args);
    }
  };
  int i = 0;
  for (Tunnel& tunnel : *config.Tunnels) {
    if (loadTunnelFiles(tunnel, i++, warn)) {
      OutputError(true, 2, options.mono, "Failed read certiticate or private key files.");
    }
  }
}

}  // namespace veltrane
