// Status messages: kinds, colours, the error line, and the single write that sends them.
#include "base/status.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/fd.h"
#include "base/log.h"

namespace veltrane {
namespace {

struct Kind {
  // The colours are bare parameters of a terminal colour sequence; buildLine adds the escape
  // before them and the "m" after.
  std::string_view prefix, prefixColour, textColour;
};

// Code 0 wins over exit: a message that ends the process with 0 is still a success.
Kind kindOf(bool exit, std::int32_t code) {
  if (code == 0) return {"SUCCESS: ", "38;5;22", "38;5;28"};
  if (exit) return {"ABORTED: ", "38;5;124", "38;5;9"};
  return {"WARNING: ", "38;5;166", "38;5;208"};
}

Kind kindOf(Finding f) {
  switch (f) {
    case Finding::Error: return {"ERROR:   ", "38;5;124", "38;5;9"};
    case Finding::Warning: return {"WARNING: ", "38;5;166", "38;5;208"};
    case Finding::Info: break;
  }
  return {"INFO:    ", "38;5;22", "38;5;28"};
}

// One pass from left to right that never looks at inserted text again. This matters because the
// callers' replacements contain the very placeholder they replace. from must not be empty, or pos
// would never move on.
std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  for (;;) {
    std::size_t hit = s.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(s, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
  }
  out.append(s, pos);
  return out;
}

std::string buildLine(const Kind& k, bool mono, std::string_view format, Args args, bool hasError,
                      std::string_view errorText) {
  // The plain form carries no escape sequences; the log copy is built this way too.
  if (mono) {
    std::string text = Format(format, args);
    if (hasError) {
      text += "\n         Error: ";
      text += errorText;
      text += ".";
    }
    std::string line;
    line.reserve(k.prefix.size() + text.size() + 1);
    line += k.prefix;
    line += text;
    line += "\n";
    return line;
  }
  std::string tc(k.textColour);
  std::string f(format);
  // Each placeholder gets its own colour and then switches back to the text colour. The format is
  // coloured before it is filled, so a "%s" inside an argument is left alone. The inserted
  // sequences hold no other placeholder, so the three passes do not disturb each other.
  f = replaceAll(std::move(f), "%s", "\033[38;5;32m%s\033[" + tc + "m");
  f = replaceAll(std::move(f), "%d", "\033[38;5;36m%d\033[" + tc + "m");
  f = replaceAll(std::move(f), "%v", "\033[38;5;2m%v\033[" + tc + "m");
  std::string text = Format(f, args);
  // Appended after Format has run, so a percent sign in the error text stays as it is.
  if (hasError) {
    text += "\033[0m\n         \033[38;5;1;1mError: \033[0m\033[38;5;196m";
    text += errorText;
    text += "\033[38;5;196m.";
  }
  std::string line = "\033[";
  line += k.prefixColour;
  line += ";1m";
  line += k.prefix;
  line += "\033[0;";
  line += tc;
  line += "m";
  line += text;
  line += "\033[0m\n";
  return line;
}

}  // namespace

void WriteFd(int fd, std::string_view text) {
  (void)WriteAll(fd, text);  // a status line that cannot be written has nowhere else to go
}

// The order counts: _Exit runs no destructors or exit handlers, so the queued log lines and the
// stdio buffers must be flushed before it.
void ExitNow(int code) {
  FlushLog();
  std::fflush(nullptr);
  std::_Exit(code);
}

std::string BuildStatus(bool exit, std::int32_t code, bool mono, std::string_view format, Args args,
                        bool hasError, std::string_view errorText) {
  return buildLine(kindOf(exit, code), mono, format, args, hasError, errorText);
}

std::string BuildFinding(Finding kind, bool mono, std::string_view format, Args args) {
  return buildLine(kindOf(kind), mono, format, args, false, {});
}

namespace {

// Follows the same choice as kindOf, so that the level in the log agrees with the prefix of the
// message.
LogLevel levelOf(bool exit, std::int32_t code) {
  if (code == 0) return LogLevel::Info;
  return exit ? LogLevel::Error : LogLevel::Warning;
}

// With exit set this does not return, so whatever must still happen has to come before the call.
void emit(bool exit, std::int32_t code, const std::string& line) {
  WriteErr(line);
  if (exit) {
    WriteOut("\n");
    ExitNow(code);
  }
}

}  // namespace

void OutputError(bool exit, std::int32_t code, bool mono, std::string_view format, Args args) {
  // The log copy goes first because emit may end the process; ExitNow then flushes it.
  if (LogElsewhere()) LogStatusMessage(levelOf(exit, code), BuildStatus(exit, code, true, format, args));
  emit(exit, code, BuildStatus(exit, code, mono, format, args));
}

bool CheckError(const Error& err, bool exit, std::int32_t code, bool mono, std::string_view format, Args args) {
  if (!err) return false;
  if (LogElsewhere()) {
    LogStatusMessage(levelOf(exit, code), BuildStatus(exit, code, true, format, args, true, err.text));
  }
  // The return below is reached only when exit is false.
  emit(exit, code, BuildStatus(exit, code, mono, format, args, true, err.text));
  return true;
}

}  // namespace veltrane
