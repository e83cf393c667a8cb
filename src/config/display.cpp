// The configuration display: the file in use, decoded into the file-form records, with
// pass phrases masked unless the operator asks for them (and may see them).
#include "config/display.h"

#include <unistd.h>

#include <string>
#include <vector>

#include "base/fileio.h"
#include "base/globals.h"
#include "base/messages.h"
#include "base/status.h"
#include "base/text.h"
#include "config/discovery.h"
#include "config/preprocess.h"
#include "config/records.h"
#include "terminal/json_display.h"

namespace veltrane {
namespace {

constexpr std::int32_t kDisplayWidth = 120;

bool isBlank(std::string_view passphrase) { return TrimSpace(passphrase).empty(); }

// Calls f on every certificate pair of both sides of every tunnel.
template <class F>
void forEachPair(FileConfig& cfg, F f) {
  if (!cfg.Tunnels) return;
  for (FileTunnel& t : *cfg.Tunnels) {
    for (auto* certs : {&t.Listen.Certs, &t.Connect.Certs}) {
      if (!*certs) continue;
      for (FileCertKeyPair& pair : **certs) f(pair);
    }
  }
}

}  // namespace

void showConfig() {
  const bool mono = options.mono;

  auto [text, readErr] = ReadRegularFile(configPath, kMaxConfigFileBytes);
  CheckError(readErr, true, 3, mono, Text(Message::ReadConfigFile), {configPath});

  SourceMap map;
  auto [json, prepErr] = PreprocessJson(text, configPath, FileSystemReader(), &map);
  CheckError(prepErr, true, 3, mono, "Failed to preprocess configuration file: %s.", {configPath});

  FileConfig cfg;
  CheckError(DecodeFileConfig(json, cfg, {&map, nullptr}), true, 3, mono, "Failed to parse configuration file: %s.",
             {configPath});

  // Empty lists read better than null; the tunnels list itself is shown as the file has it.
  if (cfg.Tunnels) {
    for (FileTunnel& t : *cfg.Tunnels) {
      if (!t.Listen.Certs) t.Listen.Certs.emplace();
      if (!t.Listen.CACerts) t.Listen.CACerts.emplace();
      if (!t.Connect.Certs) t.Connect.Certs.emplace();
      if (!t.Connect.CACerts) t.Connect.CACerts.emplace();
    }
  }

  if (options.passphrase) {
    bool secret = false;
    forEachPair(cfg, [&](const FileCertKeyPair& pair) { secret = secret || !isBlank(pair.Passphrase); });
    // The real user, not the effective one: a set-uid copy must not show secrets to its caller.
    if (secret && ::getuid() != 0) {
      OutputError(true, 3, mono, "Displaying pass phrases requires running as root.");
    }
  } else {
    forEachPair(cfg, [](FileCertKeyPair& pair) {
      if (!isBlank(pair.Passphrase)) pair.Passphrase.assign(pair.Passphrase.size(), '*');
    });
  }

  std::string out;
  if (mono) {
    out = "Configuration file: " + configPath + "\n";
  } else {
    out = "\033[1;1mConfiguration file: \033[0m\033[38;5;19m" + configPath + "\033[0m\n";
  }

  auto [encoded, encErr] = EncodeFileConfig(cfg, 4);
  if (encErr) encoded = DefaultText(cfg);

  out += mono ? PlainJSON(encoded, kDisplayWidth) : ColorJSON(encoded, "", kDisplayWidth);
  WriteOut(out);
}

}  // namespace veltrane
