// Start-up (program name, options, exclusivity, build number) and the main routine's dispatch.
#include "startup/dispatch.h"

#include <signal.h>

#include <cstdlib>

#include "base/globals.h"
#include "base/messages.h"
#include "base/status.h"
#include "base/text.h"
#include "config/discovery.h"
#include "config/display.h"
#include "config/extension_values.h"
#include "config/findings.h"
#include "config/load_files.h"
#include "startup/check.h"
#include "startup/handoff.h"
#include "startup/options.h"
#include "startup/reload_client.h"
#include "startup/run_loop.h"
#include "startup/sandbox.h"
#include "startup/start_report.h"
#include "startup/usage.h"
#include "startup/version.h"

namespace veltrane {
namespace {

void startUp(int argc, char** argv) {
  hasProgramName = argc > 0 && argv[0] != nullptr;
  programName = hasProgramName ? argv[0] : "";
  GetBuild(kStamps[0].stamp);  // the main module's stamp comes before the options
  ParseOptions(argc, argv);
  // NO_COLOR (set and not empty) asks every program for plain output, as --mono does.
  if (const char* noColor = std::getenv("NO_COLOR"); noColor != nullptr && *noColor != '\0') options.mono = true;
  CheckExclusiveModes();
  for (std::size_t k = 1; k < std::size(kStamps); ++k) GetBuild(kStamps[k].stamp);
}

// The modes that return; the run loop never does.
void dispatch() {
  if (options.version) return;
  if (options.help) {
    showUsage();
    return;
  }
  readConfig();
  // The daemon copy reads what the starting process has already warned about; the check
  // reports the findings itself, as errors.
  if (!options.daemon && !options.check) WarnConfigFindings(configFindings, config);
  if (options.showcfg) {
    showConfig();
    return;
  }
  if (options.check) {
    runCheck();
    return;
  }
  // Before any listener opens, and before the pass phrases are asked for.
  CheckExtensionValues(config);
  if (options.daemon) {
    if (options.config.empty()) OutputError(true, 1, options.mono, "The %s option is required.", {"--config"});
    // The copy serves all the same when its hand-off file stays behind. A starter that waits
    // removes the file itself once told that it has been read, also where the run-as user may
    // not, so the copy's own failure needs no word then.
    Error delErr = DeleteTempFiles(options.config);
    if (!HasStartReport()) {
      CheckError(delErr, false, -1, options.mono, Text(Message::DeleteTempConfigFile),
                 {options.config});
    }
    ReportHandoffRead();
    runDaemon();
  }
  if (options.reload) {
    runReload();
    return;
  }
  loadFiles();
  HandoffPlan plan = prepareHandoff();
  if (options.foreground) {
    // The encoded configuration holds every key and pass phrase, and this frame lives as long
    // as the process: a start that serves itself has no use for it.
    WipeSecret(plan.text);
    runDaemon();
  }
  handOff(plan);
}

}  // namespace

void Main(int argc, char** argv) {
  // Before anything is read: the configuration may hold pass phrases.
  ProtectSecrets();
  // A terminal's hang-up never ends the process: the run loop reports it, and before that it
  // has nothing to say (a prompt's read then simply fails).
  ::signal(SIGHUP, SIG_IGN);
  startUp(argc, argv);
  // The daemon copy takes its start report channel before it reads anything.
  if (options.daemon) TakeStartReport();
  if (!options.daemon) showVersion();
  WriteOut("\n");
  dispatch();
  WriteOut("\n");
  ExitNow(0);
}

}  // namespace veltrane
