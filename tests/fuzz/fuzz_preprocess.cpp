// The preprocessor over a small in-memory file set: the input is split at NUL bytes into
// the main file and up to three includable files named a.json, b.json and c/d.json. What it
// joins maps back to files, lines and columns, and decodes or fails cleanly.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "config/preprocess.h"
#include "config/records.h"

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
  veltrane::SourceMap map;
  auto [out, err] = veltrane::PreprocessJson(main, "/cfg/main.json", reader, &map);
  if (err) return 0;
  // Every byte of the output, and the end, maps to a line and column of some file.
  for (std::size_t at = 0; at <= out.size(); at += 1 + out.size() / 64) {
    auto place = map.find(at);
    if (!out.empty() && (!place || place->line < 1 || place->column < 1)) std::abort();
  }
  veltrane::Config cfg;
  std::vector<veltrane::UnknownKey> unknown;
  (void)veltrane::DecodeConfig(out, cfg, {&map, &unknown});
  return 0;
}
