// The hand-off to a daemon copy: preparation, the hand-off file, and starting the copy.
#include "startup/handoff.h"

#include <signal.h>
#include <unistd.h>

#include <vector>

#include "base/globals.h"
#include "base/messages.h"
#include "base/process.h"
#include "base/status.h"
#include "base/text.h"
#include "config/discovery.h"
#include "config/records.h"
#include "startup/control_socket.h"
#include "startup/daemon_spawn.h"
#include "startup/sandbox.h"
#include "startup/start_report.h"

namespace veltrane {
namespace {

constexpr const char* kPrefix = "veltrane-";

// Removes the hand-off file before an abort; a failure is only a warning.
void cleanUp(const std::string& name) {
  CheckError(DeleteTempFiles(name), false, -1, options.mono, Text(Message::DeleteTempConfigFile),
             {name});
}

// Removes the hand-off file once the copy has read it or has ended. Root may remove it where
// the run-as user may not; the copy has usually removed it already.
void removeRead(const std::string& name) {
  Error err = DeleteTempFiles(name);
  if (IsNotExist(err)) return;
  CheckError(err, false, -1, options.mono, Text(Message::DeleteTempConfigFile), {name});
}

// Waits for the copy's outcome and ends the starter with it unless the copy serves: the copy
// has written its own messages, so an exit status of its own needs no further word.
void awaitOutcome(const DaemonChild& child, const std::string& name) {
  StartOutcome outcome = AwaitDaemonStart(child.pid, child.reportFd, kStartReportLimit, [&] { removeRead(name); });
  switch (outcome.kind) {
    case StartOutcome::Kind::Serving:
      return;
    case StartOutcome::Kind::Exited:
      ExitNow(outcome.value);
    case StartOutcome::Kind::Signaled:
      CheckError(MakeError("signal: " + SignalText(outcome.value)), true, 4, options.mono,
                 Text(Message::StartDaemonProcess));
      break;
    case StartOutcome::Kind::TimedOut:
      CheckError(MakeError("no start report from process " + std::to_string(child.pid) + " within " +
                           std::to_string(kStartReportLimit.count()) + " seconds; it was stopped"),
                 true, 4, options.mono, Text(Message::StartDaemonProcess));
      break;
    case StartOutcome::Kind::Interrupted:
      // Passed on to the copy; the starter ends by the same signal, as it would have without
      // the wait.
      ::signal(outcome.value, SIG_DFL);
      ::raise(outcome.value);
      break;
  }
  ExitNow(4);
}

// The daemon copy's control socket, owned by the run-as user: the configured one (a failure
// ends the start with 4), or for a start by root the built-in default, which is left out
// with a warning when it cannot be made. -1 when there is none.
int openControlSocket(const UserIds& ids, const std::string& handoffFile) {
  const bool root = ::geteuid() == 0;
  const std::string path = ControlSocketPath(config, configPath, root, false);
  if (path.empty()) return -1;
  const bool builtIn = config.ControlSocket.empty();
  auto [fd, err] = MakeControlSocket(path, ids.uid, ids.gid, builtIn);
  if (!err) return fd;
  if (builtIn) {
    CheckError(err, false, -1, options.mono, Text(Message::OpenControlSocket), {path});
    return -1;
  }
  cleanUp(handoffFile);
  CheckError(err, true, 4, options.mono, Text(Message::OpenControlSocket), {path});
  return -1;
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

  // Made here, where the run-as user could not make it, and handed to the copy open.
  int controlFd = openControlSocket(plan.ids, name);

  std::vector<std::string> argv{exe, "--daemon", "--config", name};
  if (options.mono) argv.emplace_back("--mono");
  if (options.showPid) argv.emplace_back("--show-pid");

  auto [child, spawnErr] = SpawnDaemon(exe, argv, config.User, plan.ids, NeedsBindPrivilege(config), controlFd);
  if (controlFd >= 0) ::close(controlFd);
  if (spawnErr) {
    cleanUp(name);
    CheckError(spawnErr, true, 4, options.mono, Text(Message::StartDaemonProcess));
  }
  awaitOutcome(child, name);
}

}  // namespace veltrane
