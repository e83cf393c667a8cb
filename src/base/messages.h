// The fixed message texts that more than one place writes, in one table, worded exactly as
// they have always been (the misspelt "Falied" included: operators' scripts match on them).
#pragma once

#include <cstddef>
#include <iterator>
#include <string_view>

namespace veltrane {

enum class Message {
  ReadConfigFile,
  DeleteTempConfigFile,
  StartDaemonProcess,
  LoadServerCertificate,
  LoadCaCertificateFile,
  ReadTicketKeysFile,
  OpenControlSocket,
  ReachServingProcess,
  Reloaded,
  ReloadFailed,
};

struct MessageText {
  Message id;
  std::string_view format;  // a format of the verbs formatter
};

inline constexpr MessageText kMessages[] = {
    {Message::ReadConfigFile, "Failed to read configuration file: %s."},
    {Message::DeleteTempConfigFile, "Failed to delete temporary configuration file %s."},
    {Message::StartDaemonProcess, "Failed to start daemon process."},
    {Message::LoadServerCertificate, "Failed to load server certificate: %s."},
    {Message::LoadCaCertificateFile, "Falied to load CA certificate file: %s."},
    {Message::ReadTicketKeysFile, "Failed to read ticket keys file: %s."},
    {Message::OpenControlSocket, "Failed to open control socket %s."},
    {Message::ReachServingProcess, "Failed to reach the serving process at %s."},
    {Message::Reloaded, "Reloaded the configuration."},
    {Message::ReloadFailed, "Failed to reload the configuration; the running one goes on."},
};

constexpr bool messagesInOrder() {
  for (std::size_t i = 0; i < std::size(kMessages); ++i) {
    if (static_cast<std::size_t>(kMessages[i].id) != i) return false;
  }
  return true;
}
static_assert(messagesInOrder(), "each message stands at the place of its id");

// The format of a fixed message.
constexpr std::string_view Text(Message m) { return kMessages[static_cast<std::size_t>(m)].format; }

}  // namespace veltrane
