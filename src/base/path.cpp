// Lexical path cleaning and joining, and absolute paths against the working directory.
#include "base/path.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

namespace veltrane {

// Works on the text alone, so symbolic links play no part; parts is a stack of views into path.
// "/a/./b//../c" pushes a and b, pops b at "..", pushes c and gives "/a/c".
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A kept ".." must not be cancelled by the next one, so "../../x" stays whole. Under a root
      // there is nothing above, so "/../x" gives "/x".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  // Reached by a relative path that cancels out, such as "a/..".
  if (out.empty()) out = ".";
  return out;
}

// An absolute name does not replace dir: "/a" and "/b" give "/a/b".
std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty() && name.empty()) return "";
  if (dir.empty()) return CleanPath(name);
  if (name.empty()) return CleanPath(dir);
  std::string joined(dir);
  joined.push_back('/');
  joined.append(name);
  return CleanPath(joined);
}

std::string DirName(std::string_view path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // Without this case the empty remainder would be cleaned to ".".
  if (slash == 0) return "/";
  return CleanPath(path.substr(0, slash));
}

bool IsAbsPath(std::string_view path) { return !path.empty() && path.front() == '/'; }

Result<std::string> AbsPath(std::string_view path) {
  if (IsAbsPath(path)) return {CleanPath(path), {}};
  std::string buf(4096, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) break;
    if (errno != ERANGE) return {{}, ErrnoError(errno, "getwd")};
    buf.resize(buf.size() * 2);
  }
  // Cuts the buffer at the terminating NUL, or its zero padding would end up inside the joined
  // path.
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  return {JoinPath(buf, path), {}};
}

}  // namespace veltrane
