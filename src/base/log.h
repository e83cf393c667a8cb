// The log: its target, the bounded queue of lines with the one thread that writes them, and
// the limit on a message that repeats.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace veltrane {

enum class LogTarget { Stderr, Syslog, File };
enum class LogLevel { Info, Warning, Error };

// The target a "target" value names: "" and "stderr" standard error, "syslog" the system
// log, anything else a file path.
LogTarget LogTargetOf(std::string_view target);

// Opens the target once, in the serving process while it may still open files: a file in
// append mode (created 0640 when absent), or the system log with the program's name and the
// daemon facility. timestamps: lines written to a file or standard error start with the
// time (the system log stamps its own). Returns the error of a file that cannot be opened.
Error OpenLog(LogTarget target, const std::string& path, bool timestamps);

// Starts the thread that writes the queued lines and reports held-back repeats. Started
// once the process has confined itself, so that the thread is confined as well.
void StartLogWriter();

// Whether status messages also go to a target other than standard error.
bool LogElsewhere();

// Whether the queued lines start with the time.
bool LogTimestamps();

// Queues one line (without its newline) for the writer and returns at once; a full queue
// drops the line and counts it. Without a writer the line is written at once.
void QueueLogLine(LogLevel level, std::string line);

// Copies a status message to the log target when it is not standard error: one line (the
// error continuation joined), with its level. mono is the message as built without colours.
void LogStatusMessage(LogLevel level, std::string_view mono);

// Asks the writer to reopen the log file (after a rotation); returns at once.
void ReopenLog();

// Lines dropped because the queue was full.
std::uint64_t LogLinesDropped();

// Waits (at most a second) until the writer has written what is queued; used on the way out.
void FlushLog();

// The limit on a repeated message: the first kRepeatsPerSecond copies of the same text from
// one source within a second pass (true); later copies in that second are held back (false),
// counted, and once the second has ended one line says how many were held back.
inline constexpr int kRepeatsPerSecond = 10;
bool PassRepeat(std::string_view source, std::string_view text);
bool PassRepeatAt(std::string_view source, std::string_view text, std::chrono::steady_clock::time_point now);

// Reports the windows that have ended by now with copies held back, one warning each through
// the status messages, and forgets every ended window; the writer thread calls it when a window ends. Returns the end of the earliest
// window still open with copies held back (time_point::max() when there is none).
std::chrono::steady_clock::time_point ReportHeldBackAt(std::chrono::steady_clock::time_point now);

// The time as RFC 3339 in UTC with milliseconds: "2026-12-22T12:30:05.123Z".
std::string LogTime();

}  // namespace veltrane
