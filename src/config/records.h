// The configuration records (full form and file form), their JSON form and the tunnel name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/source_map.h"

namespace veltrane {

// An extension key whose default is not its type's zero value (an extension key is written
// only when it differs from its default): the value and the default it is compared with.
template <class T>
struct ExtraKey {
  T value;
  T fallback;
  ExtraKey(T def) : value(def), fallback(def) {}  // NOLINT: a default is all a key needs
  bool isDefault() const { return value == fallback; }
};

// Full form: read from the configuration file and the hand-off file, written to the latter.
// A list is std::nullopt when absent (never set, JSON null) and an empty vector when empty.
struct CertKeyPair {
  std::string CertFile;    // "cert"
  std::string KeyFile;     // "key"
  std::string CertPem;     // "cert_pem"
  std::string KeyPem;      // "key_pem"
  std::string Passphrase;  // "passphrase"
  // Extension keys: written only when set, after the keys above. Where the pass phrase
  // comes from when none is configured, before the terminal is asked.
  std::string PassphraseFile;     // "passphrase-file": its first line
  std::string PassphraseCommand;  // "passphrase-command": the first line of its output
  // No key of the configuration: set when the pass phrase was typed or came from the command,
  // which a reload cannot repeat, so that a process that reloads itself keeps it.
  bool PassphraseKept = false;
};

struct CertItem {
  std::string CertFile;  // "cert"
  std::string CertPem;   // "cert_pem"
};

struct TCPListen {
  std::string Addr;                                  // "address"
  std::int32_t Port = 0;                             // "port"
  std::optional<std::vector<CertKeyPair>> Certs;     // "certs"
  std::string ClientAuth;                            // "client-auth"
  std::string ClientVerify;                          // "client-verify"
  std::optional<std::vector<std::string>> CACerts;   // "ca"
  std::optional<std::vector<CertItem>> CADatas;      // "ca_pem"
  std::string Custom;                                // "custom"
  // Extension keys: written only when they differ from the default, after the keys above.
  ExtraKey<std::int32_t> HandshakeTimeout{30};  // "handshake-timeout": seconds a TLS client has; 0 = none
  std::int32_t MaxConnections = 0;              // "max-connections": connections open at once; 0 = no cap
  std::string ProxyProtocol;  // "proxy-protocol": "v1", "v2" or "any": a PROXY header starts every connection
};

struct TCPConnect {
  std::string Addr;                                  // "address"
  std::int32_t Port = 0;                             // "port"
  std::int32_t Timeout = 0;                          // "timeout"
  bool ConnectTLS = false;                           // "tls"
  std::string ServerName;                            // "server-name"
  std::optional<std::vector<CertKeyPair>> Certs;     // "certs"
  std::string ServerVerify;                          // "server-verify"
  std::optional<std::vector<std::string>> CACerts;   // "ca"
  std::optional<std::vector<CertItem>> CADatas;      // "ca_pem"
  std::string Custom;                                // "custom"
  // Extension keys: written only when they differ from the default, after the keys above.
  std::string ProxyProtocol;  // "proxy-protocol": "v1" or "v2": a PROXY header goes first to the backend
};

struct Tunnel {
  TCPListen Listen;    // "listen"
  TCPConnect Connect;  // "connect"
  // Extension keys: written only when they differ from the default, after the keys above.
  std::string TunnelName;        // "name": the label of the tunnel's log lines; "" = its display name
  std::int32_t IdleTimeout = 0;  // "idle-timeout": seconds without a byte either way; 0 = none
  bool HalfClose = false;        // "half-close": the end of one direction half-closes the other side
};

// The "log" object: what the serving process writes beyond its status messages, and where.
struct LogSettings {
  bool Connections = false;  // "connections": one line per ended connection
  std::string Format;        // "format": "text" (key=value, the default) or "json"
  std::string Target;        // "target": "stderr" (the default), "syslog" or a file path
  bool Timestamps = false;   // "timestamps": lines start with the time
  bool operator==(const LogSettings&) const = default;
};

// The "metrics" object: where the HTTP endpoint of the counters listens. Absent (all zero):
// no endpoint.
struct MetricsSettings {
  std::string Addr;       // "address": "" = the loopback address 127.0.0.1
  std::int32_t Port = 0;  // "port"
  bool operator==(const MetricsSettings&) const = default;
};

struct Config {
  std::string User;                           // "user"
  std::string Group;                          // "group"
  std::optional<std::vector<Tunnel>> Tunnels;  // "tunnels"
  // Extension keys: written only when they differ from the default, after the keys above.
  std::string PidFile;            // "pid-file": where the serving process writes its PID
  std::string ControlSocket;      // "control-socket": the serving process's UNIX socket for --reload
  std::int32_t DrainTimeout = 0;  // "drain-timeout": seconds open connections may run on after a stop
  LogSettings Log = {};          // "log"
  std::string TicketKeys;      // "ticket-keys": the file of the session ticket keys
  std::string TicketKeysData;  // "ticket-keys-data": its keys, read before the hand-off
  ExtraKey<bool> Sandbox{true};  // "sandbox": the serving process confines itself once it serves
  MetricsSettings Metrics = {};  // "metrics"
};

// File form: the same keys without the file contents, for the configuration display.
struct FileCertKeyPair {
  std::string CertFile;    // "cert"
  std::string KeyFile;     // "key"
  std::string Passphrase;  // "passphrase"
  std::string PassphraseFile;
  std::string PassphraseCommand;
};

struct FileTCPListen {
  std::string Addr;
  std::int32_t Port = 0;
  std::optional<std::vector<FileCertKeyPair>> Certs;
  std::string ClientAuth;
  std::string ClientVerify;
  std::optional<std::vector<std::string>> CACerts;
  std::string Custom;
  ExtraKey<std::int32_t> HandshakeTimeout{30};
  std::int32_t MaxConnections = 0;
  std::string ProxyProtocol;
};

struct FileTCPConnect {
  std::string Addr;
  std::int32_t Port = 0;
  std::int32_t Timeout = 0;
  bool ConnectTLS = false;
  std::string ServerName;
  std::optional<std::vector<FileCertKeyPair>> Certs;
  std::string ServerVerify;
  std::optional<std::vector<std::string>> CACerts;
  std::string Custom;
  std::string ProxyProtocol;
};

struct FileTunnel {
  FileTCPListen Listen;
  FileTCPConnect Connect;
  std::string TunnelName;
  std::int32_t IdleTimeout = 0;
  bool HalfClose = false;
};

struct FileConfig {
  std::string User;
  std::string Group;
  std::optional<std::vector<FileTunnel>> Tunnels;
  std::string PidFile;
  std::string ControlSocket;
  std::int32_t DrainTimeout = 0;
  LogSettings Log = {};
  std::string TicketKeys;  // the file as configured; its keys are never shown
  ExtraKey<bool> Sandbox{true};
  MetricsSettings Metrics = {};
};

// A key that matches no field of its record: ignored, and told to the operator, since it is
// most often a misspelt one.
struct UnknownKey {
  std::string path;         // as the file writes it: "tunnels[0].listen.adress"
  std::int32_t tunnel = -1;  // the index of the tunnel it lies in, -1 outside the tunnels
  std::string file;         // where the key stands; file is empty when the text had no map
  std::int32_t line = 0;
  std::int64_t column = 0;
};

struct DecodeContext {
  const SourceMap* map = nullptr;              // tells positions as file, line and column
  std::vector<UnknownKey>* unknown = nullptr;  // collects the keys that match no field
};

// Decodes one JSON object into the record. The whole text is checked first (a syntax error
// sets nothing). Then the members of each object are taken in document order: a key goes to
// the field it names exactly, else to the field it names in another ASCII letter case, and
// is decoded there, so a later key for a field replaces an earlier one. Null leaves the
// field as it was; a wrong type, a fraction, an exponent, an integer outside 32 bits or a
// NUL in a text that names a user, group, file or address is an error that ends the
// reading, naming the key path and its position. Fields decoded before an error stay set.
Error DecodeConfig(std::string_view json, Config& into, const DecodeContext& ctx = {});
Error DecodeFileConfig(std::string_view json, FileConfig& into, const DecodeContext& ctx = {});

// Encodes every field in record order, and each extension key after a record's original keys
// only when its value differs from the default; absent lists as null; "<", ">" and "&" as
// \u003c, \u003e and \u0026, the quote, the backslash and control characters escaped, every
// other byte as it is. indent is the number of blanks per level (0: compact).
Result<std::string> EncodeConfig(const Config& c, int indent);
Result<std::string> EncodeFileConfig(const FileConfig& c, int indent);

// The record's text form for formatted output: encoded with four blanks per level, or
// its default text form with field names when encoding fails.
std::string String(const Config& c);

// The default text form with field names ("%+v") of a file-form record.
std::string DefaultText(const FileConfig& c);

// "<%s:%d -> %s:%d>" from the listen address and port and the connect address and port.
std::string Name(const Tunnel& t);

}  // namespace veltrane
