// The findings of a configuration: unknown keys and verification modes that mean nothing.
#include "config/findings.h"

#include "base/globals.h"
#include "base/status.h"
#include "base/text.h"
#include "base/verbs.h"

namespace veltrane {

// Collects the keys and verification modes of a configuration that have no known meaning, and
// words them as warnings or as plain text. FindConfigFindings lists the unknown keys first, then
// the modes tunnel by tunnel. A finding holds its tunnel's index and not its name, so
// WarnConfigFindings and FindingText need the same configuration, with its tunnels in the same
// order, to name the right one.
std::vector<ConfigFinding> configFindings;

namespace {

std::string tunnelName(const Config& cfg, std::int32_t index) {
  // The negative test comes before the cast, which would turn -1 into a huge index. An index
  // without a tunnel gives an empty name.
  if (index < 0 || !cfg.Tunnels || static_cast<std::size_t>(index) >= cfg.Tunnels->size()) return {};
  return Name((*cfg.Tunnels)[static_cast<std::size_t>(index)]);
}

// Hands the finding's format and arguments to out, so that the warning and the plain text
// are worded once.
template <class Out>
void word(const ConfigFinding& f, const Config& cfg, Out&& out) {
  const std::string name = tunnelName(cfg, f.tunnel);
  switch (f.kind) {
    case ConfigFinding::Kind::UnknownKey:
      if (f.tunnel < 0) {
        out("Unknown key %s in line %d, column %d of file %s is ignored.", {Quote(f.key), f.line, f.column, f.file});
      } else {
        out("Tunnel %s: unknown key %s in line %d, column %d of file %s is ignored.",
            {name, Quote(f.key), f.line, f.column, f.file});
      }
      return;
    case ConfigFinding::Kind::ServerVerify:
      out("Tunnel %s server-verify \"%s\" is not a known mode; the backend's certificate is verified as usual.",
          {name, f.value});
      return;
    case ConfigFinding::Kind::ClientVerify:
      out("Tunnel %s client-verify \"%s\" is not a known mode; client certificates are not pinned.", {name, f.value});
      return;
  }
}

}  // namespace

std::vector<ConfigFinding> FindConfigFindings(const Config& cfg, const std::vector<UnknownKey>& unknown) {
  std::vector<ConfigFinding> out;
  for (const UnknownKey& k : unknown) {
    ConfigFinding f;
    f.kind = ConfigFinding::Kind::UnknownKey;
    f.tunnel = k.tunnel;
    f.key = k.path;
    f.file = k.file;
    f.line = k.line;
    f.column = k.column;
    out.push_back(std::move(f));
  }
  // Unknown keys are still returned when there is no tunnel list.
  if (!cfg.Tunnels) return out;
  std::int32_t i = 0;
  for (const Tunnel& t : *cfg.Tunnels) {
    // Trimming and lower case serve the comparison only: " Skip " counts as skip, and a blank
    // value as not set. The finding keeps the value as configured.
    std::string server = ToLower(TrimSpace(t.Connect.ServerVerify));
    if (!server.empty() && server != "skip" && server != "cert") {
      out.push_back({ConfigFinding::Kind::ServerVerify, i, "", t.Connect.ServerVerify, "", 0, 0});
    }
    std::string client = ToLower(TrimSpace(t.Listen.ClientVerify));
    if (!client.empty() && client != "cert") {
      out.push_back({ConfigFinding::Kind::ClientVerify, i, "", t.Listen.ClientVerify, "", 0, 0});
    }
    // Advances for every tunnel, with or without a finding, so that i stays the position
    // tunnelName looks up.
    ++i;
  }
  return out;
}

void WarnConfigFindings(const std::vector<ConfigFinding>& findings, const Config& cfg) {
  for (const ConfigFinding& f : findings) {
    word(f, cfg, [](std::string_view format, Args args) { OutputError(false, -1, options.mono, format, args); });
  }
}

std::string FindingText(const ConfigFinding& finding, const Config& cfg) {
  std::string text;
  word(finding, cfg, [&](std::string_view format, Args args) { text = Format(format, args); });
  return text;
}

}  // namespace veltrane
