// The hand-off to a daemon copy: preparation, the hand-off file, and starting the copy.
#include "startup/handoff.h"

#include <vector>

#include "base/globals.h"
#include "base/status.h"
#include "base/text.h"
#include "config/discovery.h"
#include "config/records.h"
#include "startup/daemon_spawn.h"
#include "startup/sandbox.h"

namespace veltrane {
namespace {

constexpr const char* kPrefix = "veltrane-";

// Removes the hand-off file before an abort; a failure is only a warning.
void cleanUp(const std::string& name) {
  CheckError(DeleteTempFiles(name), false, -1, options.mono, "Failed to delete temporary configuration file %s.",
             {name});
}

}  // namespace

HandoffPlan prepareHandoff() {
  if (config.User.empty()) {
    auto [name, err] = CurrentUserName();
    CheckError(err, true, 4, options.mono, "Failed to get current user.");
    config.User = name;
  }
  auto [ids, idErr] = GetUserIds(config.User, config.Group);
  CheckError(idErr, true, 4, options.mono, "Failed to get user %s information.", {config.User});
  auto [text, encErr] = EncodeConfig(config, 1);
  CheckError(encErr, true, 4, options.mono, "Failed to convert configuration.");
  return {ids, std::move(text)};
}

void handOff(HandoffPlan& plan) {
  auto [name, tmpErr] = CreateTempByData(plan.text, 0600, plan.ids.uid, plan.ids.gid, kPrefix);
  WipeSecret(plan.text);
  plan.text.clear();
  if (tmpErr) {
    if (!name.empty()) cleanUp(name);
    CheckError(tmpErr, true, 4, options.mono, "Failed to create temporary file.");
  }

  // ExecPath searches the program's name and makes the result absolute.
  auto [exe, exeErr] = ExecPath();
  if (exeErr) {
    cleanUp(name);
    CheckError(exeErr, true, 4, options.mono, "Failed to fetch veltrane exectable path.");
  }

  std::vector<std::string> argv{exe, "--daemon", "--config", name};
  if (options.mono) argv.emplace_back("--mono");
  if (options.showPid) argv.emplace_back("--show-pid");

  Error spawnErr = SpawnDaemon(exe, argv, config.User, plan.ids, NeedsBindPrivilege(config));
  if (spawnErr) {
    cleanUp(name);
    CheckError(spawnErr, true, 4, options.mono, "Failed to start daemon process.");
  }
}

}  // namespace veltrane
