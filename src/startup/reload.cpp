// The foreground reload on SIGHUP: the start's reading and loading again, then the swap.
#include "startup/reload.h"

#include <utility>

#include "base/globals.h"
#include "base/messages.h"
#include "base/path.h"
#include "base/status.h"
#include "base/text.h"
#include "base/verbs.h"
#include "config/discovery.h"
#include "config/load_files.h"
#include "tunnel/metrics.h"
#include "tunnel/tunnel.h"

namespace veltrane {
namespace {

using Phrases = std::map<std::string, std::string>;

// The key texts, pass phrases and ticket keys of a configuration that will not serve.
void forgetSecrets(Config& cfg) {
  WipeSecret(cfg.TicketKeysData);
  if (!cfg.Tunnels) return;
  for (Tunnel& t : *cfg.Tunnels) {
    ForgetKeyTexts(t.Listen.Certs);
    ForgetKeyTexts(t.Connect.Certs);
  }
}

void wipeAll(Phrases& phrases) {
  for (auto& [file, phrase] : phrases) WipeSecret(phrase);
  phrases.clear();
}

// The pass phrases that opened the key files of cfg and that a reload could not have again
// (typed, or from a command), by key file (cfg is loaded: its key file names are the paths
// read). A pass phrase of the configuration or of a pass phrase file is read again instead.
Phrases phrasesOf(const Config& cfg) {
  Phrases found;
  if (!cfg.Tunnels) return found;
  auto take = [&found](const std::optional<std::vector<CertKeyPair>>& pairs) {
    if (!pairs) return;
    for (const CertKeyPair& pair : *pairs) {
      if (pair.PassphraseKept && !pair.Passphrase.empty()) found[pair.KeyFile] = pair.Passphrase;
    }
  };
  for (const Tunnel& t : *cfg.Tunnels) {
    take(t.Listen.Certs);
    take(t.Connect.Certs);
  }
  return found;
}

// Reads and loads the configuration at path into cfg as a start does, with the reload's
// pass phrases; the first problem is the error, worded as the start words it.
Error loadAgain(Config& cfg, const std::string& path, const ReloadPassphrases& passphrases) {
  if (Error err = ReadConfigFile(cfg, path)) return MakeError("configuration file " + path + ": " + err.text);
  if (Error err = loadTicketKeys(cfg)) return MakeError("ticket keys file " + cfg.TicketKeys + ": " + err.text);
  if (!cfg.Tunnels) return {};
  Error first;
  const LoadReport note = [&first](std::string_view format, Args args, const Error* err) {
    if (first) return;
    std::string text = Format(format, args);
    if (!text.empty() && text.back() == '.') text.pop_back();
    if (err != nullptr) text += ": " + err->text;
    first = MakeError(std::move(text));
  };
  int i = 0;
  for (Tunnel& tunnel : *cfg.Tunnels) {
    if (loadTunnelFiles(tunnel, i++, note, &passphrases)) return first;
  }
  return {};
}

}  // namespace

Error ForegroundReload::Prepare(const Config& cfg, bool commands) {
  auto [abs, err] = AbsPath(configPath);
  if (err) return err;
  path_ = std::move(abs);
  commands_ = commands;
  wipeAll(phrases_);
  phrases_ = phrasesOf(cfg);
  return {};
}

std::vector<std::string> ForegroundReload::Directories(const Config& cfg) const {
  std::vector<std::string> dirs;
  auto add = [&dirs](std::string_view file) {
    if (TrimSpace(file).empty()) return;
    std::string dir = DirName(ResolveConfigName(file));
    for (const std::string& d : dirs) {
      if (d == dir) return;
    }
    dirs.push_back(std::move(dir));
  };
  add(path_);
  add(cfg.TicketKeys);
  if (!cfg.Tunnels) return dirs;
  auto addPairs = [&add](const std::optional<std::vector<CertKeyPair>>& pairs) {
    if (!pairs) return;
    for (const CertKeyPair& pair : *pairs) {
      add(pair.CertFile);
      add(pair.KeyFile);
      add(pair.PassphraseFile);
    }
  };
  auto addCas = [&add](const std::optional<std::vector<std::string>>& files) {
    if (!files) return;
    for (const std::string& f : *files) add(f);
  };
  for (const Tunnel& t : *cfg.Tunnels) {
    addPairs(t.Listen.Certs);
    addCas(t.Listen.CACerts);
    if (!t.Connect.ConnectTLS) continue;
    addPairs(t.Connect.Certs);
    addCas(t.Connect.CACerts);
  }
  return dirs;
}

void ForegroundReload::Run() {
  Config cfg;
  const ReloadPassphrases passphrases{&phrases_, commands_};
  Error err = loadAgain(cfg, path_, passphrases);
  Phrases worked;
  if (!err) {
    // Taken before the swap wipes the key texts and pass phrases of the new records.
    worked = phrasesOf(cfg);
    err = ReloadTunnels(std::move(cfg));
  }
  CountReload(!err);
  if (err) {
    forgetSecrets(cfg);  // what was not moved on when the load failed
    wipeAll(worked);
    CheckError(err, false, -1, options.mono, Text(Message::ReloadFailed));
    return;
  }
  wipeAll(phrases_);
  phrases_ = std::move(worked);
  OutputError(false, 0, options.mono, Text(Message::Reloaded));
}

void ForegroundReload::Wipe() { wipeAll(phrases_); }

}  // namespace veltrane
