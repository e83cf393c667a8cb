// The configuration preprocessor: turns the line-based extensions of configuration files
// (comments, includes, continued strings) into one line of plain JSON, checking the
// delimiters at every line boundary so that errors name the file and line they are on.
#include "config/preprocess.h"

#include <optional>
#include <utility>
#include <vector>

#include "base/path.h"
#include "base/text.h"
#include "base/verbs.h"

namespace veltrane {
namespace {

// Trailing bytes that R (the line as joined) loses; other white space, such as a form
// feed, stays part of the text.
constexpr std::string_view kRightBlanks = "\n \r\t";
constexpr std::string_view kContinueMarker = " \\";

struct Preprocessor {
  const IncludeReader& reader;
  SourceMap* map;  // may be null
  // Absolute forms of the files being included, outermost first; a file met again while it
  // is still open would include itself without end.
  std::vector<std::string> chain;

  // base is the offset in the whole output at which this file's output starts.
  Result<std::string> run(std::string_view text, const std::string& path, std::size_t base);
  Result<std::string> include(std::string_view t, const std::string& path, std::int32_t line, std::size_t base);
};

// The key a file is known by in the include chain.
std::string chainKey(const std::string& path) {
  auto [abs, err] = AbsPath(path);
  return err ? CleanPath(path) : abs;
}

// The resume column of the first line of a continuation: just after the third quote when
// the line reads like "key": "value..., else just after the first quote (one past the end
// of the text when it holds none).
std::size_t resumeColumn(std::string_view p) {
  std::vector<std::string_view> pieces = Split(p, "\"", 4);
  if (pieces.size() == 4 && !EndsWith(pieces[3], "\\")) {
    return pieces[0].size() + pieces[1].size() + pieces[2].size() + 3;
  }
  return pieces[0].size() + 1;
}

Result<std::string> Preprocessor::include(std::string_view t, const std::string& path, std::int32_t line,
                                          std::size_t base) {
  std::string_view name = TrimRight(t.substr(1), "/");
  std::string target = IsAbsPath(name) ? std::string(name) : JoinPath(DirName(path), name);
  // The system would read the name only up to the NUL, which is another file.
  if (target.find('\0') != std::string::npos) {
    return {{}, MakeError(Format("The include in line %d of file %s names a file with a NUL byte", {line, path}))};
  }

  auto [status, statErr] = reader.stat(target);
  if (statErr) return {{}, statErr};
  if (status.isDir) return {{}, MakeError(Format("%s isn't a file", {target}))};
  // A device or a FIFO would never end, or block the start until someone writes to it.
  if (status.special) return {{}, MakeError(Format("%s isn't a regular file", {target}))};

  std::string key = chainKey(target);
  for (const std::string& open : chain) {
    if (open == key) {
      return {{}, MakeError(Format("Include cycle in line %d of file %s: %s is already being included",
                                   {line, path, target}))};
    }
  }
  if (static_cast<int>(chain.size()) >= kMaxIncludeDepth) {
    return {{}, MakeError(Format("Includes nested deeper than %d files in line %d of file %s",
                                 {kMaxIncludeDepth, line, path}))};
  }

  auto [text, readErr] = reader.read(target);
  if (readErr) return {{}, readErr};
  chain.push_back(std::move(key));
  Result<std::string> nested = run(text, target, base);
  chain.pop_back();
  return nested;
}

Result<std::string> Preprocessor::run(std::string_view text, const std::string& path, std::size_t base) {
  std::string output;
  std::optional<std::size_t> resume;  // set while a continued string is open
  std::int32_t line = 0;

  // The part of a continuing line after the resume column. A line too short for it holds
  // nothing to join when it is blank; with other text, the operator's text would vanish.
  auto resumed = [&](std::string_view r, std::string_view t, std::string_view& piece) -> Error {
    if (r.size() >= *resume) {
      piece = r.substr(*resume);
    } else if (t.empty()) {
      piece = {};
    } else {
      return MakeError(Format("Line %d of file %s ends before column %d, where the continued text resumes",
                              {line, path, static_cast<long long>(*resume)}));
    }
    return {};
  };

  // Joins a piece that starts at column (from 0) of the current line, and notes where it came from.
  auto join = [&](std::string_view piece, std::size_t column) {
    if (piece.empty()) return;
    if (map != nullptr) map->add(base + output.size(), path, line, column);
    output += piece;
  };

  for (std::string_view raw : Split(text, "\n")) {
    ++line;
    std::string_view t = TrimSpace(raw);
    std::string_view r = TrimRight(raw, kRightBlanks);

    if (!resume && (StartsWith(t, "#") || StartsWith(t, "//"))) continue;

    if (!resume && StartsWith(t, "%")) {
      auto [included, err] = include(t, path, line, base + output.size());
      if (err) return {{}, err};
      output += included;  // its pieces are in the map already
      continue;
    }

    if (EndsWith(t, kContinueMarker)) {
      std::string_view p = EndsWith(r, kContinueMarker) ? r.substr(0, r.size() - kContinueMarker.size()) : r;
      std::string_view piece = p;
      std::size_t column = 0;
      if (!resume) {
        resume = resumeColumn(p);
      } else if (Error err = resumed(p, t, piece)) {
        return {{}, err};
      } else {
        column = *resume;
      }
      if (Error err = checkJsonError(output, piece, path, line)) return {{}, err};
      join(piece, column);
      continue;
    }

    if (!resume) {
      if (Error err = checkJsonError(output, r, path, line)) return {{}, err};
      join(r, 0);
      continue;
    }
    std::string_view piece;
    if (Error err = resumed(r, t, piece)) return {{}, err};
    join(piece, *resume);  // the end of a continued string is joined unchecked
    resume.reset();
  }
  return {std::move(output), {}};
}

// Whether O ends with one of the JSON literals, in any letter case; only an O of five bytes
// or more is looked at.
bool endsWithLiteral(std::string_view o) {
  if (o.size() < 5) return false;
  std::string tail = ToLower(o.substr(o.size() - 5));
  return EndsWith(tail, "false") || EndsWith(tail, "true") || EndsWith(tail, "null");
}

bool oneOf(char c, std::string_view set) { return set.find(c) != std::string_view::npos; }

}  // namespace

IncludeReader FileSystemReader() {
  return {StatPath, [](const std::string& path) { return ReadRegularFile(path, kMaxConfigFileBytes); }};
}

Result<std::string> PreprocessJson(std::string_view text, const std::string& path) {
  return PreprocessJson(text, path, FileSystemReader());
}

Result<std::string> PreprocessJson(std::string_view text, const std::string& path, const IncludeReader& reader,
                                   SourceMap* map) {
  Preprocessor pre{reader, map, {chainKey(path)}};
  return pre.run(text, path, 0);
}

Error checkJsonError(std::string_view output, std::string_view piece, const std::string& path, std::int32_t line) {
  piece = TrimSpace(piece);
  if (piece.empty()) return {};
  std::string_view o = TrimSpace(output);
  bool empty = o.empty();
  char last = empty ? '\0' : o.back();

  std::string_view format;
  switch (piece.front()) {
    case '{':
    case '[':
      if (empty || oneOf(last, ",:[")) return {};
      format = "Invalid left delimiter ({[) in line %d of file %s";
      break;
    case '}':
    case ']':
      if (empty || oneOf(last, "0123456789\"[]{}") || endsWithLiteral(o)) return {};
      format = "Invalid right delimiter (}]) in line %d of file %s";
      break;
    case '"':
      if (empty || oneOf(last, ",:[{")) return {};
      format = "Invalid quotatine mark (\") in line %d of file %s";
      break;
    case ',':
      if (empty || oneOf(last, "0123456789\"]}") || endsWithLiteral(o)) return {};
      format = "Invalid comma (,) in line %d of file %s";
      break;
    case ':':
      if (!empty && last == '"') return {};
      format = "Invalid colon (:) in line %d of file %s";
      break;
    default:
      return {};
  }
  return MakeError(Format(format, {line, path}));
}

}  // namespace veltrane
