// Pass phrases from a file readable by its owner alone, or from the first line a command
// prints, so that a service manager can start a daemon whose keys are encrypted.
#include "config/passphrase_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/fileio.h"
#include "base/process.h"
#include "base/text.h"
#include "base/verbs.h"

namespace veltrane {
namespace {

// The first line of text without its line end, or nothing when no line end comes within
// the limit of text that was cut there.
Result<std::string> firstLine(const std::string& text, bool cut) {
  std::size_t end = text.find('\n');
  if (end == std::string::npos) {
    if (cut) return {{}, MakeError("no line end within the first " + std::to_string(kPassphraseSourceLimit) + " bytes")};
    end = text.size();
  }
  std::size_t len = end > 0 && text[end - 1] == '\r' ? end - 1 : end;
  return {text.substr(0, len), {}};
}

// The program and its arguments: the words of command between blanks and tabs.
std::vector<std::string> words(std::string_view command) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < command.size()) {
    while (i < command.size() && (command[i] == ' ' || command[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < command.size() && command[i] != ' ' && command[i] != '\t') ++i;
    if (i > start) out.emplace_back(command.substr(start, i - start));
  }
  return out;
}

}  // namespace

Result<std::string> PassphraseFromFile(const std::string& path) {
  const std::string what = "pass phrase file " + path;
  auto [text, err] = ReadOwnerOnlyFile(path, what, kPassphraseSourceLimit, /*firstLineOnly=*/true);
  if (err) return {{}, err};
  bool cut = text.size() > kPassphraseSourceLimit;
  text.resize(std::min(text.size(), kPassphraseSourceLimit));
  auto line = firstLine(text, cut);
  WipeSecret(text);
  if (line.err) line.err = MakeError(what + ": " + line.err.text);
  return line;
}

Result<std::string> PassphraseFromCommand(std::string_view command) {
  std::vector<std::string> argv = words(command);
  if (argv.empty()) return {{}, MakeError("pass phrase command is empty")};
  LookPathResult found = LookPath(argv[0]);
  if (found.err) return {{}, MakeError("pass phrase command: " + found.err.text)};

  RunLimits limits;
  limits.keepStandardError = true;  // its questions and complaints reach the operator
  limits.timeout = PassphraseCommandTimeout();
  limits.outputLimit = kPassphraseSourceLimit + 1;
  auto [out, err] = RunCapture(found.path, argv, limits);
  const std::string what = "pass phrase command " + Quote(argv[0]);
  if (err) {
    WipeSecret(out);  // what it printed is never shown
    return {{}, MakeError(what + ": " + err.text)};
  }
  bool cut = out.size() > kPassphraseSourceLimit;
  if (cut) out.resize(kPassphraseSourceLimit);
  auto line = firstLine(out, cut);
  WipeSecret(out);
  if (line.err) line.err = MakeError(what + ": " + line.err.text);
  return line;
}

std::chrono::milliseconds PassphraseCommandTimeout() {
  const char* env = std::getenv("VELTRANE_PASSPHRASE_TIMEOUT");
  if (env == nullptr || *env == '\0') return kPassphraseCommandTimeout;
  char* end = nullptr;
  double seconds = std::strtod(env, &end);
  if (end == env || *end != '\0' || !std::isfinite(seconds) || seconds <= 0) return kPassphraseCommandTimeout;
  auto ms = std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(seconds * 1000)));
  return ms < kPassphraseCommandTimeout ? ms : kPassphraseCommandTimeout;
}

}  // namespace veltrane
