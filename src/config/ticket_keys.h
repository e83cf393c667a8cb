// Session ticket keys shared by every instance of a fleet: the key file's format and reading it.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace veltrane {

// One key, as its 80 decoded bytes lay it out: the name a ticket carries to find its key
// again, then the HMAC-SHA256 key, then the AES-256-CBC key.
struct TicketKey {
  std::array<unsigned char, 16> name{};
  std::array<unsigned char, 32> hmac{};
  std::array<unsigned char, 32> aes{};
};

inline constexpr std::size_t kTicketKeyBytes = 80;

// The most of a ticket keys file that is read: far more than any rotation needs.
inline constexpr std::size_t kTicketKeysFileLimit = 64 * 1024;

// The keys of one file, first the one that encrypts new tickets, then the older ones that
// still decrypt. Their bytes are wiped when the set goes.
struct TicketKeys {
  std::vector<TicketKey> keys;
  TicketKeys() = default;
  TicketKeys(TicketKeys&&) noexcept = default;
  TicketKeys& operator=(TicketKeys&&) noexcept;
  TicketKeys(const TicketKeys&) = delete;
  TicketKeys& operator=(const TicketKeys&) = delete;
  ~TicketKeys();
};

// Parses the text of a ticket keys file: one key per line, each the standard base64 (with
// padding) of exactly 80 bytes; blank lines and lines starting with "#" are skipped, as are
// blanks around a key. At least one key must be there. Errors name the line, never its text.
Result<TicketKeys> ParseTicketKeys(std::string_view text);

// Reads the ticket keys file at path: a regular file that neither its group nor others may
// read, of at most kTicketKeysFileLimit bytes, that parses. Returns its keys as the base64
// lines alone, joined by line feeds (comments and blank lines left out), which is how they
// travel to the serving process. Every error names the file; none carries its contents.
Result<std::string> ReadTicketKeysFile(const std::string& path);

}  // namespace veltrane
