// Ticket keys file texts: any text parses or fails cleanly, and a parse keeps every key whole.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/ticket_keys.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [keys, err] = veltrane::ParseTicketKeys(std::string_view(reinterpret_cast<const char*>(data), size));
  // A success holds at least one key, each from one line of at least the base64 of 80 bytes.
  if (!err && (keys.keys.empty() || keys.keys.size() * 108 > size)) std::abort();
  if (err && !keys.keys.empty()) std::abort();
  return 0;
}
