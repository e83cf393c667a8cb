// The log target, the queue and its writer thread, and the repeat limit.
#include "base/log.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/globals.h"
#include "base/path.h"
#include "base/status.h"

// A directory opened only to be named in openat; where the system has no O_PATH, a read-only
// descriptor of it does the same.
#ifndef O_PATH
#define O_PATH O_RDONLY
#endif

namespace veltrane {
namespace {

using Clock = std::chrono::steady_clock;

// Enough for a burst of ended connections while the target is slow; beyond it lines are
// dropped and counted rather than hold up a worker or grow without bound.
constexpr std::size_t kQueueLines = 8192;
// The most bytes of lines one write takes, and the writer's pause after a batch (a line waits
// at most this long before it is written; the queue holds far more than a pause brings).
constexpr std::size_t kWriteBytes = 64 * 1024;
constexpr std::chrono::milliseconds kBatchPause{2};

struct Entry {
  LogLevel level;
  std::string line;
};

struct Window {
  Clock::time_point start;
  int count = 0;
  std::int64_t held = 0;
  std::string source;
};

struct State {
  std::mutex mutex;
  std::condition_variable wake;     // the writer: lines queued, a reopen, a window to report
  std::condition_variable drained;  // FlushLog: the queue is empty
  std::deque<Entry> queue;
  bool writing = false;             // the writer holds lines taken from the queue
  bool reopen = false;
  bool rearm = false;               // a window with copies held back began: its end is due
  bool running = false;
  std::thread::id writer;
  std::uint64_t dropped = 0;
  // Written before the writer starts, read only after.
  LogTarget target = LogTarget::Stderr;
  std::string path;
  int fd = 2;
  // The log file's directory, kept open so that a reopen goes through it by name: a process
  // that may no longer open files by path (capability mode) can still make the new file.
  int dir = -1;
  std::string name;  // the log file's name in dir
  bool timestamps = false;
  // The repeat limit, under its own lock: taken on the failure paths of every worker.
  std::mutex repeatMutex;
  std::map<std::string, Window, std::less<>> windows;
  Clock::time_point nextReport = Clock::time_point::max();
};

State& state() {
  static State* s = new State;  // never destroyed: threads may log while the process ends
  return *s;
}

int syslogPriority(LogLevel level) {
  switch (level) {
    case LogLevel::Error: return LOG_ERR;
    case LogLevel::Warning: return LOG_WARNING;
    case LogLevel::Info: break;
  }
  return LOG_INFO;
}

constexpr int kLogFlags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;

int openFile(const State& s) {
  if (s.dir >= 0) return ::openat(s.dir, s.name.c_str(), kLogFlags, 0640);
  return ::open(s.path.c_str(), kLogFlags, 0640);
}

// One line with one write (a file in append mode keeps lines of several writers whole).
void writeLine(const State& s, const Entry& e) {
  if (s.target == LogTarget::Syslog) {
    ::syslog(syslogPriority(e.level), "%s", e.line.c_str());
    return;
  }
  std::string out;
  out.reserve(e.line.size() + 1);
  out += e.line;
  out += '\n';
  WriteFd(s.fd, out);
}

// The lines of a batch: to the system log one call each; to a file or standard error
// together, in writes of whole lines (a file in append mode keeps each write whole, so lines
// of several writers never interleave), which saves a system call per line under load.
void writeBatch(const State& s, const std::deque<Entry>& batch) {
  if (s.target == LogTarget::Syslog) {
    for (const Entry& e : batch) writeLine(s, e);
    return;
  }
  std::string out;
  for (const Entry& e : batch) {
    if (!out.empty() && out.size() + e.line.size() + 1 > kWriteBytes) {
      WriteFd(s.fd, out);
      out.clear();
    }
    out += e.line;
    out += '\n';
  }
  if (!out.empty()) WriteFd(s.fd, out);
}

void reopenFile(State& s) {
  int fd = openFile(s);
  if (fd < 0) {
    // The old file stays in use: nothing is lost, and the next signal tries again.
    CheckError(ErrnoError(errno, "open", s.path), false, -1, options.mono, "Failed to reopen the log file.");
    return;
  }
  if (fd != s.fd) {
    ::dup2(fd, s.fd);  // the descriptor number stays the same for every writer
    ::close(fd);
  }
}

void writerLoop() {
  State& s = state();
  std::deque<Entry> batch;
  std::unique_lock lock(s.mutex);
  for (;;) {
    Clock::time_point report;
    {
      std::lock_guard repeat(s.repeatMutex);
      report = s.nextReport;
    }
    auto ready = [&s] { return !s.queue.empty() || s.reopen || s.rearm; };
    if (report == Clock::time_point::max()) {
      s.wake.wait(lock, ready);
    } else {
      s.wake.wait_until(lock, report, ready);
    }
    bool reopen = std::exchange(s.reopen, false);
    s.rearm = false;
    batch.swap(s.queue);
    s.writing = true;
    lock.unlock();
    if (reopen && s.target == LogTarget::File) reopenFile(s);
    bool wrote = !batch.empty();
    writeBatch(s, batch);
    batch.clear();
    ReportHeldBackAt(Clock::now());
    if (wrote) {
      // Lines queued meanwhile wait for the next batch: under load the writer wakes and
      // writes once per pause instead of once per line, and a worker that queues a line
      // finds no sleeping writer to wake.
      std::this_thread::sleep_for(kBatchPause);
    }
    lock.lock();
    s.writing = false;
    if (s.queue.empty()) s.drained.notify_all();
  }
}

// The mono status text as one line: the error continuation joined with a blank.
std::string joinContinuation(std::string_view mono) {
  static constexpr std::string_view kBreak = "\n         ";
  std::string out;
  out.reserve(mono.size());
  while (!mono.empty()) {
    std::size_t hit = mono.find(kBreak);
    if (hit == std::string_view::npos) {
      out.append(mono);
      break;
    }
    out.append(mono.substr(0, hit));
    out += ' ';
    mono.remove_prefix(hit + kBreak.size());
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace

LogTarget LogTargetOf(std::string_view target) {
  if (target.empty() || target == "stderr") return LogTarget::Stderr;
  if (target == "syslog") return LogTarget::Syslog;
  return LogTarget::File;
}

Error OpenLog(LogTarget target, const std::string& path, bool timestamps) {
  State& s = state();
  s.timestamps = timestamps;
  if (target == LogTarget::File) {
    s.path = path;
    std::size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (!name.empty() && name != "." && name != "..") {
      // Without its directory (no search right, say) the file is opened by its path, as always.
      int dir = ::open(DirName(path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (dir >= 0) {
        if (s.dir >= 0) ::close(s.dir);
        s.dir = dir;
        s.name = std::move(name);
      }
    }
    int fd = openFile(s);
    if (fd < 0) return ErrnoError(errno, "open", path);
    s.fd = fd;
  } else if (target == LogTarget::Syslog) {
    // The identity must outlive the call: the C library keeps the pointer.
    static std::string ident;
    ident = hasProgramName ? programName : std::string("veltrane");
    if (auto slash = ident.rfind('/'); slash != std::string::npos) ident.erase(0, slash + 1);
    // Connected now, while the system log's socket can still be reached by its path.
    ::openlog(ident.c_str(), LOG_PID | LOG_NDELAY, LOG_DAEMON);
  }
  s.target = target;
  return {};
}

void StartLogWriter() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (s.running) return;
  s.running = true;
  std::thread t(writerLoop);
  s.writer = t.get_id();
  t.detach();  // it runs for the life of the process, which ends with _Exit
}

bool LogElsewhere() { return state().target != LogTarget::Stderr; }

bool LogTimestamps() { return state().timestamps && state().target != LogTarget::Syslog; }

void QueueLogLine(LogLevel level, std::string line) {
  State& s = state();
  std::unique_lock lock(s.mutex);
  if (!s.running) {
    lock.unlock();
    writeLine(s, Entry{level, std::move(line)});
    return;
  }
  if (s.queue.size() >= kQueueLines) {
    ++s.dropped;
    return;
  }
  s.queue.push_back(Entry{level, std::move(line)});
  if (s.queue.size() == 1) s.wake.notify_one();
}

void LogStatusMessage(LogLevel level, std::string_view mono) {
  if (!LogElsewhere()) return;
  std::string line = joinContinuation(mono);
  if (LogTimestamps()) line = LogTime() + " " + line;
  QueueLogLine(level, std::move(line));
}

void ReopenLog() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.reopen = true;
  s.wake.notify_one();
}

std::uint64_t LogLinesDropped() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return s.dropped;
}

void FlushLog() {
  State& s = state();
  std::unique_lock lock(s.mutex);
  if (!s.running || std::this_thread::get_id() == s.writer) return;
  s.drained.wait_for(lock, std::chrono::seconds(1), [&s] { return s.queue.empty() && !s.writing; });
}

bool PassRepeat(std::string_view source, std::string_view text) { return PassRepeatAt(source, text, Clock::now()); }

bool PassRepeatAt(std::string_view source, std::string_view text, Clock::time_point now) {
  State& s = state();
  std::string key;
  key.reserve(source.size() + 1 + text.size());
  key.append(source);
  key += '\0';
  key.append(text);
  bool wake = false;
  {
    std::lock_guard lock(s.repeatMutex);
    auto it = s.windows.find(key);
    if (it == s.windows.end() || now - it->second.start >= std::chrono::seconds(1)) {
      if (it != s.windows.end() && it->second.held > 0) return true;  // its report is still due: keep it
      // Ended windows without anything held back are forgotten as new ones begin, so the
      // table holds only what repeated within the last second.
      if (s.windows.size() >= 1024) std::erase_if(s.windows, [&](const auto& w) {
          return w.second.held == 0 && now - w.second.start >= std::chrono::seconds(1);
        });
      Window& w = s.windows[key];
      w = Window{now, 1, 0, std::string(source)};
      return true;
    }
    Window& w = it->second;
    if (w.count < kRepeatsPerSecond) {
      ++w.count;
      return true;
    }
    if (w.held++ == 0) {
      Clock::time_point end = w.start + std::chrono::seconds(1);
      if (end < s.nextReport) {
        s.nextReport = end;
        wake = true;
      }
    }
  }
  if (wake) {
    std::lock_guard lock(s.mutex);
    s.rearm = true;
    s.wake.notify_one();
  }
  return false;
}

Clock::time_point ReportHeldBackAt(Clock::time_point now) {
  State& s = state();
  std::vector<std::pair<std::string, std::int64_t>> due;
  Clock::time_point next = Clock::time_point::max();
  {
    std::lock_guard lock(s.repeatMutex);
    for (auto it = s.windows.begin(); it != s.windows.end();) {
      Clock::time_point end = it->second.start + std::chrono::seconds(1);
      if (end <= now) {
        if (it->second.held > 0) due.emplace_back(std::move(it->second.source), it->second.held);
        it = s.windows.erase(it);
        continue;
      }
      if (it->second.held > 0 && end < next) next = end;
      ++it;
    }
    s.nextReport = next;
  }
  for (const auto& [source, held] : due) {
    OutputError(false, -1, options.mono, "Tunnel %s wrote the same message %d more times within a second: held back.",
                {source, held});
  }
  return next;
}

std::string LogTime() {
  auto now = std::chrono::system_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[40];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::snprintf(buf + n, sizeof buf - n, ".%03dZ", static_cast<int>(ms % 1000));
  return buf;
}

}  // namespace veltrane
