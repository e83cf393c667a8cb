// The option parser: any argument list (NUL-separated) parses or fails cleanly.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "startup/options.h"

// Splits the input at NUL bytes into at most 64 views of the fuzzer's buffer, dropping any
// remainder, and parses them.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view all(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> args;
  for (int guard = 0; guard < 64; ++guard) {
    std::size_t cut = all.find('\0');
    // Without a NUL, cut is npos and takes the whole rest; empty input still yields one empty
    // argument.
    args.push_back(all.substr(0, cut));
    if (cut == std::string_view::npos) break;
    all.remove_prefix(cut + 1);
  }
  (void)veltrane::ParseArgs(args);
  return 0;
}
