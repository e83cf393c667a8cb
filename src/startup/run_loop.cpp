// The run loop: the PID line, the signal set, the tunnel tasks, the moment every listener has
// been tried, and the wait for a signal.
#include "startup/run_loop.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/globals.h"
#include "base/messages.h"
#include "base/log.h"
#include "base/status.h"
#include "base/text.h"
#include "base/verbs.h"
#include "base/path.h"
#include "config/discovery.h"
#include "startup/control_server.h"
#include "startup/control_socket.h"
#include "startup/pid_file.h"
#include "startup/reload.h"
#include "startup/sandbox.h"
#include "startup/start_report.h"
#include "startup/version.h"
#include "tunnel/connection.h"
#include "tunnel/connection_log.h"
#include "tunnel/metrics.h"
#include "tunnel/tunnel.h"

namespace veltrane {
namespace {

// Every tunnel has tried its listener: from here on the process needs no privilege, no new
// file, no new program. Each thread gives up what is its own, the main thread last, and
// only then may the tunnels accept.
void listenersTried(Confinement& confinement) {
  RunOnWorkers([&confinement] { confinement.ConfineThread(); });
  confinement.ConfineThread();
  confinement.Finish();
  // Started confined: the writer thread inherits what the process gave up.
  StartLogWriter();
  if (ConfinedHook hook = GetConfinedHook()) hook();
  StartServing();
  // At least one tunnel listens (or there are none): a starter that waits learns it now, after
  // every message of the start.
  ReportServing();
}

// A SIGHUP that reloads nothing: a daemon copy cannot read its files (its starter read
// them), so --reload is the way; and a process that stops reloads nothing.
void ignoredHangUp() {
  if (options.daemon) {
    OutputError(false, -1, options.mono, "Ignored SIGHUP: run veltrane --reload to hand the serving process a new configuration.");
    return;
  }
  OutputError(false, -1, options.mono, "Ignored SIGHUP: the process is stopping.");
}

// The control socket of the serving process: the one a daemon copy's starter made for it, or
// one made here when the configuration names it. Made before the sandbox forbids new files.
int openControlSocket() {
  int fd = options.daemon ? TakeControlSocket() : -1;
  if (fd >= 0) return fd;
  const std::string path = ControlSocketPath(config, configPath, false, true);
  if (path.empty()) return -1;
  auto [made, err] = MakeControlSocket(path, ::geteuid(), ::getegid(), false);
  CheckError(err, true, 4, options.mono, Text(Message::OpenControlSocket), {path});
  return made;
}

// The drain: the listeners close at once, so new connections are refused, and the open ones
// run on until they have all ended, the drain time has passed, or a second stop signal
// comes. The last connection to end wakes this thread; the signals are waited for on a
// thread of their own, which ends the wait on a second stop.
void drain(const sigset_t& stops, std::int32_t seconds) {
  CloseListeners();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::thread([stops] {
    for (;;) {
      siginfo_t info;
      if (::sigwaitinfo(&stops, &info) < 0) continue;  // interrupted: wait again
      if (info.si_signo == SIGHUP) {
        ignoredHangUp();
      } else if (info.si_signo == SIGUSR1) {
        ReopenLog();  // a rotation during the drain is no second stop
      } else {
        StopWaitingForConnections();
        return;
      }
    }
  }).detach();
  WaitConnectionsEnded(deadline);
  // Connections still open end with the process; with the connection log on, each is ended
  // first so that its line says so, and the lines get a moment to be queued (looked at every
  // short while: a second stop signal may have ended the wait above for good).
  if (OpenConnections() > 0 && ConnectionLogOn()) {
    EndConnectionsForDrain();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (OpenConnections() > 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
}

}  // namespace

void runDaemon() {
  if (options.showPid) {
    long pid = static_cast<long>(::getpid());
    WriteOut(options.mono ? Format("\nVeltrane PID: %d\n", {pid})
                          : Format("\n\033[38;5;27;1mVeltrane PID: \033[0m\033[38;5;13m%d\033[0m\n", {pid}));
  }

  // Blocked before any worker exists, so every thread inherits the mask and the signals
  // queue up for sigwaitinfo below. Their action goes back to the default in case the
  // starter left them ignored: a blocked signal with the default action stays pending.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGQUIT);
  // SIGHUP is waited for too, so that it never ends the process: it reloads.
  sigaddset(&stops, SIGHUP);
  // A log file is reopened on SIGUSR1, after a rotation; without one the signal keeps its
  // default action.
  const LogTarget target = LogTargetOf(config.Log.Target);
  if (target == LogTarget::File) sigaddset(&stops, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  struct sigaction act = {};
  act.sa_handler = SIG_DFL;
  sigemptyset(&act.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGUSR1}) {
    if (sigismember(&stops, sig) == 1) ::sigaction(sig, &act, nullptr);
  }
  // A peer that goes away must cost a write error, not the process.
  act.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &act, nullptr);

  // Prepared while files can still be read. A daemon copy gives up every capability it
  // kept for its listeners; a process started in the foreground keeps what it was given.
  CheckError(OpenLog(target, config.Log.Target, config.Log.Timestamps), true, 2, options.mono,
             "Failed to open the log file.");
  SetConnectionLog(config.Log.Connections, config.Log.Format == "json");
  // The pid file's name is absolute by now (taken from the configuration's directory before
  // any hand-off); its directory stays open to the removal at the end.
  const std::string pidPath = config.PidFile;
  // A process that serves in the foreground reads its files again on SIGHUP; what it needs for
  // that is taken now, before the keys are wiped and the sandbox closes the files.
  ForegroundReload reload;
  std::vector<std::string> readable;
  if (options.foreground) {
    CheckError(reload.Prepare(config, !config.Sandbox.value || !SandboxBuilt()), true, 1, options.mono,
               "Cannot get the absolute path to configuration file: %s.", {configPath});
    readable = reload.Directories(config);
  }
  Confinement confinement(options.daemon, config.Sandbox.value, pidPath.empty() ? std::string() : DirName(pidPath),
                          target == LogTarget::File ? config.Log.Target : std::string(), readable);
  const int controlFd = openControlSocket();
  ControlState control{ListenAddresses(config), [](Config cfg, std::vector<PassedListener> passed) {
                         return ReloadTunnels(std::move(cfg), std::move(passed));
                       }};
  activeTunnels.store(config.Tunnels ? static_cast<std::int32_t>(config.Tunnels->size()) : 0);
  SetMetricsVersion(kVersion);
  if (config.Metrics != MetricsSettings{}) EnableMetrics();
  StartTunnels(config);
  CheckError(StartMetricsEndpoint(config.Metrics), true, 4, options.mono, "Failed to open the metrics endpoint.");
  OutputError(false, 0, options.mono, "Start successfully.");
  WaitListenersTried();
  // Every tunnel task holds its own copy of its record; the process-wide one needs no keys.
  if (config.Tunnels) {
    for (Tunnel& t : *config.Tunnels) {
      ForgetKeyTexts(t.Listen.Certs);
      ForgetKeyTexts(t.Connect.Certs);
    }
  }
  // The listeners hold the parsed ticket keys; their text is not needed again.
  WipeSecret(config.TicketKeysData);
  config.TicketKeysData.clear();
  // Written once the listeners are open and before the sandbox closes the files: a service
  // manager that reads it finds a process that serves.
  PidFile pidFile;
  if (!pidPath.empty()) {
    CheckError(pidFile.Write(pidPath, static_cast<long>(::getpid())), true, 4, options.mono,
               "Failed to write pid file %s.", {pidPath});
  }
  listenersTried(confinement);
  // Started confined, like the log writer: the thread inherits what the process gave up.
  if (controlFd >= 0) StartControlServer(controlFd, std::move(control));

  for (;;) {
    siginfo_t info;
    if (::sigwaitinfo(&stops, &info) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (info.si_signo == SIGUSR1) {
      ReopenLog();
      continue;
    }
    if (info.si_signo != SIGHUP) break;
    if (options.foreground) {
      reload.Run();
    } else {
      ignoredHangUp();
    }
  }
  if (DrainTimeout() > 0) drain(stops, DrainTimeout());
  CheckError(pidFile.Remove(), false, -1, options.mono, "Failed to remove pid file %s.", {pidPath});
  reload.Wipe();
  WriteOut("\n");
  ExitNow(0);
}

}  // namespace veltrane
