// The preprocessor over a small in-memory file set: the input is split at NUL bytes into
// the main file and up to three includable files named a.json, b.json and c/d.json.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "config/preprocess.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const char* kNames[] = {"/cfg/a.json", "/cfg/b.json", "/cfg/c/d.json"};
  std::string_view all(reinterpret_cast<const char*>(data), size);
  std::size_t cut = all.find('\0');
  std::string_view main = all.substr(0, cut);
  std::map<std::string, std::string> files;
  for (const char* name : kNames) {
    if (cut == std::string_view::npos) break;
    all.remove_prefix(cut + 1);
    cut = all.find('\0');
    files[name] = std::string(all.substr(0, cut));
  }
  veltrane::IncludeReader reader;
  reader.stat = [&](const std::string& path) -> veltrane::Result<veltrane::FileStatus> {
    if (path == "/cfg" || path == "/cfg/c") return {{true, false}, {}};
    if (files.count(path)) return {{false, false}, {}};
    return {{}, veltrane::ErrnoError(ENOENT, "stat", path)};
  };
  reader.read = [&](const std::string& path) -> veltrane::Result<std::string> {
    auto it = files.find(path);
    if (it == files.end()) return {{}, veltrane::ErrnoError(ENOENT, "open", path)};
    return {it->second, {}};
  };
  (void)veltrane::PreprocessJson(main, "/cfg/main.json", reader);
  return 0;
}
