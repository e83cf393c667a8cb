// The records' JSON decoding and encoding, their default text form, and the tunnel display name.
#include "config/records.h"

#include <algorithm>
#include <cmath>
#include <concepts>
#include <limits>
#include <type_traits>
#include <utility>

#include "base/text.h"
#include "config/json_text.h"
#include "base/verbs.h"

namespace veltrane {
namespace {

// ---- The field tables: JSON key, field name and member, in record order. ----
// One visitor per record serves decoding (mutable record) and encoding (const record).

template <class R, class T>
concept RecordOf = std::same_as<std::remove_const_t<R>, T>;

// The full form of a record also holds the texts loaded from its files; the file form
// (what a configuration file may hold) has the same fields without them.
template <class R, class F>
  requires RecordOf<R, CertKeyPair> || RecordOf<R, FileCertKeyPair>
void visitFields(R& r, F&& f) {
  f("cert", "CertFile", r.CertFile);
  f("key", "KeyFile", r.KeyFile);
  if constexpr (RecordOf<R, CertKeyPair>) {
    f("cert_pem", "CertPem", r.CertPem);
    f("key_pem", "KeyPem", r.KeyPem);
  }
  f("passphrase", "Passphrase", r.Passphrase);
}

template <RecordOf<CertItem> R, class F>
void visitFields(R& r, F&& f) {
  f("cert", "CertFile", r.CertFile);
  f("cert_pem", "CertPem", r.CertPem);
}

template <class R, class F>
  requires RecordOf<R, TCPListen> || RecordOf<R, FileTCPListen>
void visitFields(R& r, F&& f) {
  f("address", "Addr", r.Addr);
  f("port", "Port", r.Port);
  f("certs", "Certs", r.Certs);
  f("client-auth", "ClientAuth", r.ClientAuth);
  f("client-verify", "ClientVerify", r.ClientVerify);
  f("ca", "CACerts", r.CACerts);
  if constexpr (RecordOf<R, TCPListen>) f("ca_pem", "CADatas", r.CADatas);
  f("custom", "Custom", r.Custom);
}

template <class R, class F>
  requires RecordOf<R, TCPConnect> || RecordOf<R, FileTCPConnect>
void visitFields(R& r, F&& f) {
  f("address", "Addr", r.Addr);
  f("port", "Port", r.Port);
  f("timeout", "Timeout", r.Timeout);
  f("tls", "ConnectTLS", r.ConnectTLS);
  f("server-name", "ServerName", r.ServerName);
  f("certs", "Certs", r.Certs);
  f("server-verify", "ServerVerify", r.ServerVerify);
  f("ca", "CACerts", r.CACerts);
  if constexpr (RecordOf<R, TCPConnect>) f("ca_pem", "CADatas", r.CADatas);
  f("custom", "Custom", r.Custom);
}

// The tunnel and the whole configuration have the same fields in both families.
template <class R, class F>
  requires RecordOf<R, Tunnel> || RecordOf<R, FileTunnel>
void visitFields(R& r, F&& f) {
  f("listen", "Listen", r.Listen);
  f("connect", "Connect", r.Connect);
}

template <class R, class F>
  requires RecordOf<R, Config> || RecordOf<R, FileConfig>
void visitFields(R& r, F&& f) {
  f("user", "User", r.User);
  f("group", "Group", r.Group);
  f("tunnels", "Tunnels", r.Tunnels);
}

template <RecordOf<LogSettings> R, class F>
void visitFields(R& r, F&& f) {
  f("connections", "Connections", r.Connections);
  f("format", "Format", r.Format);
  f("target", "Target", r.Target);
  f("timestamps", "Timestamps", r.Timestamps);
}

template <RecordOf<MetricsSettings> R, class F>
void visitFields(R& r, F&& f) {
  f("address", "Addr", r.Addr);
  f("port", "Port", r.Port);
}

// Extension keys, beside the original ones: decoded like them, but encoded (and shown) only
// when they differ from their default, so that a configuration without them reads and
// writes as before, byte for byte. Records without any have none to visit.
template <class R, class F>
void visitExtensions(R&, F&&) {}

template <class R, class F>
  requires RecordOf<R, Tunnel> || RecordOf<R, FileTunnel>
void visitExtensions(R& r, F&& f) {
  f("name", "TunnelName", r.TunnelName);
  f("idle-timeout", "IdleTimeout", r.IdleTimeout);
  f("half-close", "HalfClose", r.HalfClose);
}

template <class R, class F>
  requires RecordOf<R, TCPListen> || RecordOf<R, FileTCPListen>
void visitExtensions(R& r, F&& f) {
  f("handshake-timeout", "HandshakeTimeout", r.HandshakeTimeout);
  f("max-connections", "MaxConnections", r.MaxConnections);
  f("proxy-protocol", "ProxyProtocol", r.ProxyProtocol);
}

template <class R, class F>
  requires RecordOf<R, TCPConnect> || RecordOf<R, FileTCPConnect>
void visitExtensions(R& r, F&& f) {
  f("proxy-protocol", "ProxyProtocol", r.ProxyProtocol);
}

template <class R, class F>
  requires RecordOf<R, CertKeyPair> || RecordOf<R, FileCertKeyPair>
void visitExtensions(R& r, F&& f) {
  f("passphrase-file", "PassphraseFile", r.PassphraseFile);
  f("passphrase-command", "PassphraseCommand", r.PassphraseCommand);
}

// The display's form names the ticket keys file alone, without the keys read from it.
template <class R, class F>
  requires RecordOf<R, Config> || RecordOf<R, FileConfig>
void visitExtensions(R& r, F&& f) {
  f("pid-file", "PidFile", r.PidFile);
  f("control-socket", "ControlSocket", r.ControlSocket);
  f("drain-timeout", "DrainTimeout", r.DrainTimeout);
  f("log", "Log", r.Log);
  f("ticket-keys", "TicketKeys", r.TicketKeys);
  if constexpr (RecordOf<R, Config>) f("ticket-keys-data", "TicketKeysData", r.TicketKeysData);
  f("sandbox", "Sandbox", r.Sandbox);
  f("metrics", "Metrics", r.Metrics);
}

template <class T>
concept Record = requires(T& t) { visitFields(t, [](std::string_view, std::string_view, auto&) {}); };

// The default of an extension key: the value a record is made with.
template <class T>
bool isDefault(const T& value) {
  return value == T{};
}
template <class T>
bool isDefault(const ExtraKey<T>& key) {
  return key.isDefault();
}

// Every field of a record, the original keys and the extension keys.
template <class R, class F>
void visitAllFields(R& r, F&& f) {
  visitFields(r, f);
  visitExtensions(r, f);
}

// ---- Decoding ----
// The text is checked whole first, so a syntax error anywhere ends the reading before any
// field is set. Then the members of each object are taken in document order: each key goes
// to the field it names exactly, else to the one it names in another letter case, and is
// decoded there at once, so a later key for the same field replaces the earlier value and a
// wrong type ends the reading wherever it stands.

// Keys whose texts name a user, a group, a file or an address: a NUL in them would cut the
// name short in the system calls that take it, so that another one is used.
constexpr std::string_view kNameKeys[] = {"user", "group", "address", "server-name", "cert", "key", "ca",
                                          "passphrase-file", "passphrase-command", "ticket-keys", "pid-file", "control-socket", "target"};

bool namesSomething(std::string_view key) {
  for (std::string_view k : kNameKeys) {
    if (k == key) return true;
  }
  return false;
}

// One step of the path to a value: a key as the file writes it, or an index in a list.
struct PathStep {
  const PathStep* parent = nullptr;
  std::string_view key;       // as written; empty for a list element
  std::int64_t index = -1;    // the element's index, -1 for a key
  std::string_view field;     // the field's own key, for a key
};

std::string render(const PathStep* step) {
  if (step == nullptr) return {};
  std::string out = render(step->parent);
  if (step->index >= 0) return out + "[" + std::to_string(step->index) + "]";
  if (!out.empty()) out += '.';
  out.append(step->key);
  return out;
}

std::string kindOf(JsonKind kind) {
  switch (kind) {
    case JsonKind::String: return "a string";
    case JsonKind::Boolean: return "a boolean";
    case JsonKind::Number: return "a number";
    case JsonKind::Object: return "an object";
    case JsonKind::Array: return "an array";
    default: return "null";
  }
}

class Decoder {
 public:
  Decoder(std::string_view text, const DecodeContext& ctx) : text_(text), ctx_(ctx), cur_(text) {}

  template <class Root>
  Error root(Root& into) {
    if (cur_.peek() != JsonKind::Object) {
      return MakeError("json: the configuration is " + kindOf(cur_.peek()) + ", not an object");
    }
    return value(nullptr, into);
  }

 private:
  Error readError(const PathStep* at, std::size_t offset, const std::string& why) const {
    return MakeError("json: cannot read " + Quote(render(at)) + " in " + DescribePosition(text_, offset, ctx_.map) +
                     ": " + why);
  }

  Error typeError(const PathStep* at, std::string_view expected) {
    return readError(at, cur_.offset(), kindOf(cur_.peek()) + " where " + std::string(expected) + " is expected");
  }

  Error value(const PathStep* at, std::string& out) {
    if (cur_.peek() != JsonKind::String) return typeError(at, "a string");
    std::size_t offset = cur_.offset();
    out = cur_.string();
    if (names_ && out.find('\0') != std::string::npos) {
      return readError(at, offset, "a name that holds a NUL character (\\u0000)");
    }
    return {};
  }

  Error value(const PathStep* at, bool& out) {
    if (cur_.peek() != JsonKind::Boolean) return typeError(at, "true or false");
    out = cur_.boolean();
    return {};
  }

  template <class T>
  Error value(const PathStep* at, ExtraKey<T>& out) {
    return value(at, out.value);
  }

  Error value(const PathStep* at, std::int32_t& out) {
    if (cur_.peek() != JsonKind::Number) return typeError(at, "an integer");
    std::size_t offset = cur_.offset();
    std::string_view n = cur_.number();
    if (n.find_first_of(".eE") != std::string_view::npos) {
      return readError(at, offset, "a number with a fraction or an exponent where an integer is expected");
    }
    bool negative = !n.empty() && n.front() == '-';
    std::string_view digits = negative ? n.substr(1) : n;
    // The reader has checked that only digits stand here.
    Decimal d = ParseDecimal(digits, std::uint64_t{std::numeric_limits<std::int32_t>::max()} + 1);
    bool fits = static_cast<bool>(d);
    auto v = static_cast<std::int64_t>(d.value);
    if (negative) v = -v;
    if (!fits || v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) {
      std::string shown = n.size() <= 40 ? std::string(n) : "a number";
      return readError(at, offset, shown + " is outside the 32-bit integer range");
    }
    out = static_cast<std::int32_t>(v);
    return {};
  }

  template <class E>
  Error value(const PathStep* at, std::optional<std::vector<E>>& out) {
    if (cur_.peek() != JsonKind::Array) return typeError(at, "a list");
    // The tunnels are numbered from 0 in messages; what lies inside one belongs to it.
    const bool tunnels = at != nullptr && at->parent == nullptr && at->field == "tunnels";
    std::vector<E> items;
    Error err;
    cur_.enter();
    for (std::int64_t i = 0; cur_.more(); ++i) {
      items.emplace_back();
      if (cur_.peek() == JsonKind::Null) {  // a null element stays empty
        cur_.skip();
        continue;
      }
      PathStep step{at, {}, i, {}};
      if (tunnels) tunnel_ = static_cast<std::int32_t>(i);
      err = value(&step, items.back());
      if (tunnels) tunnel_ = -1;
      if (err) break;
    }
    out = std::move(items);  // what was read before an error stays, like every other field
    return err;
  }

  template <Record R>
  Error value(const PathStep* at, R& out) {
    if (cur_.peek() != JsonKind::Object) return typeError(at, "an object");
    cur_.enter();
    while (cur_.more()) {
      std::size_t keyOffset = cur_.offset();
      std::string key = cur_.key();
      PathStep step{at, key, -1, {}};
      Error err;
      bool found = false;
      auto decodeInto = [&](std::string_view fieldKey, auto& field) {
        found = true;
        step.field = fieldKey;
        if (cur_.peek() == JsonKind::Null) {  // null leaves the field as it was
          cur_.skip();
          return;
        }
        bool outer = names_;
        names_ = namesSomething(fieldKey);
        err = value(&step, field);
        names_ = outer;
      };
      visitAllFields(out, [&](std::string_view fieldKey, std::string_view, auto& field) {
        if (!found && fieldKey == key) decodeInto(fieldKey, field);
      });
      if (!found) {
        visitAllFields(out, [&](std::string_view fieldKey, std::string_view, auto& field) {
          if (!found && EqualFold(fieldKey, key)) decodeInto(fieldKey, field);
        });
      }
      if (err) return err;
      if (!found) {
        if (ctx_.unknown != nullptr) ctx_.unknown->push_back(unknownKey(&step, keyOffset));
        cur_.skip();
      }
    }
    return {};
  }

  UnknownKey unknownKey(const PathStep* at, std::size_t offset) const {
    UnknownKey k;
    k.path = render(at);
    k.tunnel = tunnel_;
    SourceMap::Place place = FindPlace(text_, offset, ctx_.map);
    k.file = std::move(place.file);
    k.line = place.line;
    k.column = place.column;
    return k;
  }

  std::string_view text_;
  const DecodeContext& ctx_;
  JsonCursor cur_;
  bool names_ = false;        // the text being read names a user, group, file or address
  std::int32_t tunnel_ = -1;  // the tunnel being read, -1 outside the tunnels
};

template <class Root>
Error decodeRoot(std::string_view text, Root& into, const DecodeContext& ctx) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return MakeError("json: unexpected end of input: the text holds no JSON value");
  }
  if (auto syntax = CheckJson(text)) {
    return MakeError("json: syntax error in " + DescribePosition(text, syntax->offset, ctx.map) + ": " + syntax->what);
  }
  Decoder decoder(text, ctx);
  return decoder.root(into);
}

// ---- Encoding ----

// The encoded text may carry keys and pass phrases (the hand-off file carries them all): each
// buffer it grows out of is wiped, so no part of it stays behind in freed memory.
class WipingText {
 public:
  WipingText& operator+=(char c) {
    room(1);
    text_ += c;
    return *this;
  }
  WipingText& operator+=(std::string_view s) {
    room(s.size());
    text_ += s;
    return *this;
  }
  void append(std::size_t n, char c) {
    room(n);
    text_.append(n, c);
  }
  std::string take() { return std::move(text_); }

 private:
  void room(std::size_t more) {
    if (text_.size() + more <= text_.capacity()) return;
    std::string bigger;
    bigger.reserve(std::max(text_.capacity() * 2, text_.size() + more));
    bigger += text_;
    WipeSecret(text_);
    text_.swap(bigger);
  }
  std::string text_;
};

class Writer {
 public:
  explicit Writer(int indent) : indent_(indent < 0 ? 0 : indent) {}

  std::string take() { return out_.take(); }

  void value(const std::string& s) { quoted(s); }
  void value(bool b) { out_ += b ? "true" : "false"; }
  void value(std::int32_t n) { out_ += std::to_string(n); }
  template <class T>
  void value(const ExtraKey<T>& key) {
    value(key.value);
  }

  template <class E>
  void value(const std::optional<std::vector<E>>& list) {
    if (!list) {
      out_ += "null";
      return;
    }
    if (list->empty()) {
      out_ += "[]";
      return;
    }
    out_ += '[';
    ++depth_;
    for (std::size_t i = 0; i < list->size(); ++i) {
      if (i > 0) out_ += ',';
      newline();
      value((*list)[i]);
    }
    --depth_;
    newline();
    out_ += ']';
  }

  template <Record R>
  void value(const R& r) {
    bool first = true;
    out_ += '{';
    ++depth_;
    auto member = [&](std::string_view key, std::string_view, const auto& field) {
      if (!first) out_ += ',';
      first = false;
      newline();
      quoted(key);
      out_ += indent_ > 0 ? ": " : ":";
      value(field);
    };
    visitFields(r, member);
    visitExtensions(r, [&](std::string_view key, std::string_view name, const auto& field) {
      if (!isDefault(field)) member(key, name, field);
    });
    --depth_;
    if (!first) newline();
    out_ += '}';
  }

 private:
  void newline() {
    if (indent_ == 0) return;
    out_ += '\n';
    out_.append(static_cast<std::size_t>(depth_) * static_cast<std::size_t>(indent_), ' ');
  }

  // A JSON string; every byte outside the escapes is copied unchanged.
  void quoted(std::string_view s) {
    out_ += '"';
    for (std::size_t i = 0; i < s.size(); ++i) {
      auto c = static_cast<unsigned char>(s[i]);
      switch (c) {
        case '"':
          out_ += "\\\"";
          continue;
        case '\\':
          out_ += "\\\\";
          continue;
        case '\n':
          out_ += "\\n";
          continue;
        case '\r':
          out_ += "\\r";
          continue;
        case '\t':
          out_ += "\\t";
          continue;
        case '<':
        case '>':
        case '&':
          break;
        default:
          if (c >= 0x20) {
            out_ += static_cast<char>(c);
            continue;
          }
          break;
      }
      out_ += "\\u00";
      out_ += HexDigit(c >> 4);
      out_ += HexDigit(c & 0xF);
    }
    out_ += '"';
  }

  int indent_;
  int depth_ = 0;
  WipingText out_;
};

// ---- Default text form with field names ----

void defaultText(std::string& out, const std::string& s) { out += s; }
void defaultText(std::string& out, bool b) { out += b ? "true" : "false"; }
void defaultText(std::string& out, std::int32_t n) { out += std::to_string(n); }
template <class T>
void defaultText(std::string& out, const ExtraKey<T>& key) {
  defaultText(out, key.value);
}

template <Record R>
void defaultText(std::string& out, const R& r);

template <class E>
void defaultText(std::string& out, const std::optional<std::vector<E>>& list) {
  out += '[';
  if (list) {
    for (std::size_t i = 0; i < list->size(); ++i) {
      if (i > 0) out += ' ';
      defaultText(out, (*list)[i]);
    }
  }
  out += ']';
}

template <Record R>
void defaultText(std::string& out, const R& r) {
  bool first = true;
  out += '{';
  auto member = [&](std::string_view, std::string_view name, const auto& field) {
    if (!first) out += ' ';
    first = false;
    out += name;
    out += ':';
    defaultText(out, field);
  };
  visitFields(r, member);
  visitExtensions(r, [&](std::string_view key, std::string_view name, const auto& field) {
    if (!isDefault(field)) member(key, name, field);
  });
  out += '}';
}

template <class Root>
Result<std::string> encodeRoot(const Root& r, int indent) {
  try {
    Writer w(indent);
    w.value(r);
    return {w.take(), {}};
  } catch (const std::exception& e) {
    return {{}, MakeError(std::string("json: ") + e.what())};
  }
}

}  // namespace

Error DecodeConfig(std::string_view json, Config& into, const DecodeContext& ctx) {
  return decodeRoot(json, into, ctx);
}
Error DecodeFileConfig(std::string_view json, FileConfig& into, const DecodeContext& ctx) {
  return decodeRoot(json, into, ctx);
}

Result<std::string> EncodeConfig(const Config& c, int indent) { return encodeRoot(c, indent); }
Result<std::string> EncodeFileConfig(const FileConfig& c, int indent) { return encodeRoot(c, indent); }

std::string String(const Config& c) {
  auto [text, err] = EncodeConfig(c, 4);
  if (!err) return text;
  std::string out;
  defaultText(out, c);
  return out;
}

std::string DefaultText(const FileConfig& c) {
  std::string out;
  defaultText(out, c);
  return out;
}

std::string Name(const Tunnel& t) {
  return Format("<%s:%d -> %s:%d>", {t.Listen.Addr, t.Listen.Port, t.Connect.Addr, t.Connect.Port});
}

}  // namespace veltrane
