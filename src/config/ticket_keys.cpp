// Session ticket keys: parsing the key file's base64 lines and reading the file as a secret,
// before the hand-off, so that the serving process never needs it.
#include "config/ticket_keys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/fileio.h"
#include "base/text.h"
#include "config/pem.h"

namespace veltrane {
namespace {

void wipe(std::vector<TicketKey>& keys) {
  for (TicketKey& k : keys) WipeSecret(reinterpret_cast<char*>(&k), sizeof k);
}

// Calls fn(lineNumber, key text) for each line that holds a key: trimmed, neither blank
// nor a comment.
template <class F>
void keyLines(std::string_view text, F&& fn) {
  int number = 0;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    ++number;
    line = TrimSpace(line);
    if (line.empty() || line.front() == '#') continue;
    if (!fn(number, line)) return;
  }
}

}  // namespace

TicketKeys& TicketKeys::operator=(TicketKeys&& other) noexcept {
  if (this != &other) {
    wipe(keys);
    keys = std::move(other.keys);
  }
  return *this;
}

TicketKeys::~TicketKeys() { wipe(keys); }

Result<TicketKeys> ParseTicketKeys(std::string_view text) {
  TicketKeys out;
  std::size_t count = 0;
  keyLines(text, [&](int, std::string_view) { return ++count > 0; });
  out.keys.reserve(count);  // no growth: a moved-from buffer would keep copies of the keys
  Error err;
  std::string bytes;
  keyLines(text, [&](int number, std::string_view line) {
    bytes.clear();
    bytes.reserve(line.size());  // decoded in place: no copy of a key is left behind by growth
    const bool blanks = line.find_first_of(" \t") != std::string_view::npos;
    if (blanks || !DecodeBase64(line, bytes)) {
      err = MakeError("line " + std::to_string(number) + " is not base64");
    } else if (bytes.size() != kTicketKeyBytes) {
      err = MakeError("line " + std::to_string(number) + " holds " + std::to_string(bytes.size()) +
                      " bytes, a key is " + std::to_string(kTicketKeyBytes));
    } else {
      TicketKey& key = out.keys.emplace_back();
      const char* at = bytes.data();
      std::memcpy(key.name.data(), at, key.name.size());
      std::memcpy(key.hmac.data(), at + key.name.size(), key.hmac.size());
      std::memcpy(key.aes.data(), at + key.name.size() + key.hmac.size(), key.aes.size());
    }
    return !err;
  });
  bytes.resize(bytes.capacity());
  WipeSecret(bytes);
  if (!err && out.keys.empty()) err = MakeError("it holds no key");
  if (err) return {{}, err};
  return {std::move(out), {}};
}

Result<std::string> ReadTicketKeysFile(const std::string& path) {
  const std::string what = "ticket keys file " + path;
  auto [text, err] = ReadOwnerOnlyFile(path, what, kTicketKeysFileLimit, /*firstLineOnly=*/false);
  if (err) return {{}, err};
  const std::size_t got = text.size();
  if (got > kTicketKeysFileLimit)
    err = MakeError(what + " is larger than " + std::to_string(kTicketKeysFileLimit) + " bytes");
  std::string lines;
  if (!err) {
    std::string_view content(text.data(), got);
    auto parsed = ParseTicketKeys(content);
    if (parsed.err) {
      err = MakeError(what + ": " + parsed.err.text);
    } else {
      lines.reserve(got);
      keyLines(content, [&](int, std::string_view line) {
        if (!lines.empty()) lines.push_back('\n');
        lines.append(line);
        return true;
      });
    }
  }
  WipeSecret(text);
  if (err) return {{}, err};
  return {std::move(lines), {}};
}

}  // namespace veltrane
