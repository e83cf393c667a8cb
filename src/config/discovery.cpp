// Finding and reading the configuration file, and the home and executable directories.
#include "config/discovery.h"

#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "base/fileio.h"
#include "base/globals.h"
#include "base/messages.h"
#include "base/path.h"
#include "base/process.h"
#include "base/status.h"
#include "base/temp_file.h"
#include "base/text.h"
#include "config/findings.h"
#include "config/preprocess.h"

namespace veltrane {

Config config;
std::string configPath;

namespace {

constexpr std::string_view kOutputBlanks = "\n\r\t ";

// Runs a command found along PATH and returns its output trimmed of line ends and blanks.
// notFound is passed through so that the caller can try another way.
struct CommandOutput {
  std::string text;
  Error err;
  bool notFound = false;
};

CommandOutput runTrimmed(const std::string& name, const std::vector<std::string>& argv) {
  LookPathResult found = LookPath(name);
  if (found.err) return {{}, found.err, found.notFound};
  auto [out, err] = RunCapture(found.path, argv);
  if (err) return {{}, err, false};
  return {std::string(Trim(out, kOutputBlanks)), {}, false};
}

}  // namespace

Error ReadConfigFile(Config& cfg, const std::string& path) { return ReadConfigFile(cfg, path, nullptr); }

Error ReadConfigFile(Config& cfg, const std::string& path, std::vector<UnknownKey>* unknown, std::size_t limit) {
  auto [status, statErr] = StatPath(path);
  if (statErr) return statErr;
  if (status.isDir) return MakeError(path + " isn't a file");
  auto [text, readErr] = ReadRegularFile(path, limit);
  if (readErr) return readErr;
  SourceMap map;
  auto [json, prepErr] = PreprocessJson(text, path, FileSystemReader(), &map);
  // The texts may hold keys and pass phrases (a hand-off file holds all of them): once the
  // records have what they need, nothing of them stays behind in freed memory.
  WipeSecret(text);
  if (prepErr) return prepErr;
  Error err = DecodeConfig(json, cfg, {&map, unknown});
  WipeSecret(json);
  return err;
}

void readConfig() {
  const bool mono = options.mono;
  if (!options.config.empty()) {
    configPath = options.config;
    auto [abs, absErr] = AbsPath(options.config);
    CheckError(absErr, true, 1, mono, "Cannot get the absolute path to configuration file: %s.", {options.config});
    std::vector<UnknownKey> unknown;
    Error readErr =
        ReadConfigFile(config, abs, &unknown, options.daemon ? kMaxHandoffFileBytes : kMaxConfigFileBytes);
    if (readErr && options.daemon) {
      // A hand-off file holds keys and pass phrases: it goes even when it cannot be used.
      // One that was never there needs no word.
      Error delErr = DeleteTempFiles(options.config);
      if (!IsNotExist(delErr)) {
        CheckError(delErr, false, -1, mono, Text(Message::DeleteTempConfigFile), {options.config});
      }
    }
    CheckError(readErr, true, 3, mono, Text(Message::ReadConfigFile), {abs});
    configFindings = FindConfigFindings(config, unknown);
    return;
  }

  std::vector<std::string> candidates;
  auto [home, homeErr] = HomeDir();
  if (!CheckError(homeErr, false, -1, mono, "Failed to fetch home path.")) {
    candidates.push_back(JoinPath(home, "veltrane.json"));
  }
  auto [execDir, execErr] = ExecDir();
  if (!CheckError(execErr, false, -1, mono, "Failed to fetch executable path.")) {
    candidates.push_back(JoinPath(execDir, "veltrane.json"));
  }
  candidates.push_back("/" + JoinPath("etc", JoinPath("veltrane", "config.json")));

  for (const std::string& candidate : candidates) {
    std::vector<UnknownKey> unknown;
    Error err = ReadConfigFile(config, candidate, &unknown);
    if (!err) {
      configPath = candidate;
      configFindings = FindConfigFindings(config, unknown);
      return;
    }
    // A missing file, or a missing file that it includes, only means "look further".
    if (IsNotExist(err)) continue;
    CheckError(err, true, 3, mono, Text(Message::ReadConfigFile), {candidate});
  }
  OutputError(true, 2, mono, "Cannot find configuration file.");
}

Result<std::string> HomeDir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return {home, {}};

  CommandOutput entry = runTrimmed("getent", {"getent", "passwd", std::to_string(::getuid())});
  if (entry.err && !entry.notFound) return {{}, entry.err};
  if (!entry.err && !entry.text.empty()) {
    std::vector<std::string_view> fields = Split(entry.text, ":", 7);
    if (fields.size() > 5) return {std::string(fields[5]), {}};  // may be empty: the entry says so
  }

  CommandOutput shell = runTrimmed("sh", {"sh", "-c", "cd && pwd"});
  if (shell.err) return {{}, shell.err};
  if (shell.text.empty()) return {{}, MakeError("Blank output when reading home directory.")};
  return {shell.text, {}};
}

Result<std::string> ExecPath() {
  if (!hasProgramName) return {{}, MakeError("the process was started without a program name")};
  LookPathResult found = LookPath(programName);
  if (found.err) return {{}, found.err};
  return AbsPath(found.path);
}

Result<std::string> ExecDir() {
  auto [path, err] = ExecPath();
  if (err) return {{}, err};
  return {DirName(path), {}};
}

}  // namespace veltrane
