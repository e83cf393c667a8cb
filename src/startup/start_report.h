// The start report between the starting process and its daemon copy: the copy says when it
// has read its hand-off file and when every tunnel has tried its listener; the starter waits
// for that (bounded) and ends with the copy's outcome.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>

#include "base/error.h"

namespace veltrane {

// The environment variable that names the copy's end of the report channel.
inline constexpr const char* kStartReportVariable = "VELTRANE_START_REPORT_FD";

// What the copy sends: one byte each.
inline constexpr char kReportHandoffRead = 'R';
inline constexpr char kReportServing = 'S';

// How long the starter waits for the copy to try every listener.
inline constexpr std::chrono::seconds kStartReportLimit{30};

// Copy side. Takes the report channel named by the environment (and removes the variable, so
// that nothing the copy starts sees it). Returns whether there is a starter waiting.
bool TakeStartReport();
bool HasStartReport();
// Tells the starter that the hand-off file has been read (the starter removes it).
void ReportHandoffRead();
// Tells the starter that every tunnel has tried its listener and at least one serves (or there
// are none), and closes the channel.
void ReportServing();

// Starter side: what became of the copy.
struct StartOutcome {
  enum class Kind { Serving, Exited, Signaled, TimedOut, Interrupted } kind = Kind::Serving;
  int value = 0;  // the exit status (Exited) or the signal number (Signaled, Interrupted)
};

// Waits on fd (the starter's end of the channel) until the copy pid reports that it serves,
// ends, or limit passes; the copy is then stopped with SIGTERM. onRead runs once, as soon as the
// copy has read its hand-off file or has ended, whichever comes first (also on a time-out).
// SIGINT, SIGTERM and SIGQUIT that reach the starter meanwhile are passed on to the copy and
// end the wait as Interrupted (after onRead); SIGHUP is ignored. Closes fd.
StartOutcome AwaitDaemonStart(pid_t pid, int fd, std::chrono::milliseconds limit,
                              const std::function<void()>& onRead);

}  // namespace veltrane
