// The records' JSON decoding and encoding, their default text form, and the tunnel display name.
#include "config/records.h"

#include <cmath>
#include <concepts>
#include <limits>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "base/verbs.h"

namespace veltrane {
namespace {

using Json = nlohmann::ordered_json;

// ---- The field tables: JSON key, field name and member, in record order. ----
// One visitor per record serves decoding (mutable record) and encoding (const record).

template <class R, class T>
concept RecordOf = std::same_as<std::remove_const_t<R>, T>;

template <RecordOf<CertKeyPair> R, class F>
void visitFields(R& r, F&& f) {
  f("cert", "CertFile", r.CertFile);
  f("key", "KeyFile", r.KeyFile);
  f("cert_pem", "CertPem", r.CertPem);
  f("key_pem", "KeyPem", r.KeyPem);
  f("passphrase", "Passphrase", r.Passphrase);
}

template <RecordOf<CertItem> R, class F>
void visitFields(R& r, F&& f) {
  f("cert", "CertFile", r.CertFile);
  f("cert_pem", "CertPem", r.CertPem);
}

template <RecordOf<TCPListen> R, class F>
void visitFields(R& r, F&& f) {
  f("address", "Addr", r.Addr);
  f("port", "Port", r.Port);
  f("certs", "Certs", r.Certs);
  f("client-auth", "ClientAuth", r.ClientAuth);
  f("client-verify", "ClientVerify", r.ClientVerify);
  f("ca", "CACerts", r.CACerts);
  f("ca_pem", "CADatas", r.CADatas);
  f("custom", "Custom", r.Custom);
}

template <RecordOf<TCPConnect> R, class F>
void visitFields(R& r, F&& f) {
  f("address", "Addr", r.Addr);
  f("port", "Port", r.Port);
  f("timeout", "Timeout", r.Timeout);
  f("tls", "ConnectTLS", r.ConnectTLS);
  f("server-name", "ServerName", r.ServerName);
  f("certs", "Certs", r.Certs);
  f("server-verify", "ServerVerify", r.ServerVerify);
  f("ca", "CACerts", r.CACerts);
  f("ca_pem", "CADatas", r.CADatas);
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

template <RecordOf<FileCertKeyPair> R, class F>
void visitFields(R& r, F&& f) {
  f("cert", "CertFile", r.CertFile);
  f("key", "KeyFile", r.KeyFile);
  f("passphrase", "Passphrase", r.Passphrase);
}

template <RecordOf<FileTCPListen> R, class F>
void visitFields(R& r, F&& f) {
  f("address", "Addr", r.Addr);
  f("port", "Port", r.Port);
  f("certs", "Certs", r.Certs);
  f("client-auth", "ClientAuth", r.ClientAuth);
  f("client-verify", "ClientVerify", r.ClientVerify);
  f("ca", "CACerts", r.CACerts);
  f("custom", "Custom", r.Custom);
}

template <RecordOf<FileTCPConnect> R, class F>
void visitFields(R& r, F&& f) {
  f("address", "Addr", r.Addr);
  f("port", "Port", r.Port);
  f("timeout", "Timeout", r.Timeout);
  f("tls", "ConnectTLS", r.ConnectTLS);
  f("server-name", "ServerName", r.ServerName);
  f("certs", "Certs", r.Certs);
  f("server-verify", "ServerVerify", r.ServerVerify);
  f("ca", "CACerts", r.CACerts);
  f("custom", "Custom", r.Custom);
}

// Extension keys, beside the original ones: decoded like them, but encoded (and shown) only
// when they differ from their default, so that a configuration without them reads and
// writes as before, byte for byte. Records without any have none to visit.
template <class R, class F>
void visitExtensions(R&, F&&) {}

template <class R, class F>
  requires RecordOf<R, Tunnel> || RecordOf<R, FileTunnel>
void visitExtensions(R& r, F&& f) {
  f("idle-timeout", "IdleTimeout", r.IdleTimeout);
  f("half-close", "HalfClose", r.HalfClose);
}

template <class T>
concept Record = requires(T& t) { visitFields(t, [](std::string_view, std::string_view, auto&) {}); };

// The default of an extension key: the value a record is made with.
template <class T>
bool isDefault(const T& value) {
  return value == T{};
}

// ---- Bytes that are not UTF-8 ----
// Texts are byte strings: a pass phrase or a file may hold bytes that are not UTF-8, and
// the encoder writes them as they are. The parser accepts only UTF-8, so before parsing
// every such byte inside a string becomes a private-use character (U+F780 + byte - 0x80),
// and after parsing it becomes the byte again. Characters of that range already in the
// text, and U+F700 itself, are kept apart by a U+F700 in front of them.

constexpr char32_t kGuard = 0xF700;

bool guarded(char32_t cp) { return cp == kGuard || (cp >= 0xF780 && cp <= 0xF7FF); }

void putBmp(std::string& out, char32_t cp) {  // cp in U+0800..U+FFFF
  out += static_cast<char>(0xE0 | (cp >> 12));
  out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out += static_cast<char>(0x80 | (cp & 0x3F));
}

// Length of the well-formed UTF-8 sequence at s[i] (a byte >= 0x80), or 0.
std::size_t utf8Length(std::string_view s, std::size_t i, char32_t& cp) {
  auto at = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  unsigned b = at(0);
  std::size_t n = 0;
  unsigned lo = 0x80;
  unsigned hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2;
    cp = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
    cp = b & 0x0F;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;  // no surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
    cp = b & 0x07;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < n; ++k) {
    unsigned c = at(k);
    if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  return n;
}

// Far beyond any configuration, and well within the stack: the parsed tree is copied
// recursively while the parser builds it.
constexpr int kMaxDepth = 1000;

// The text with the bytes inside strings that are not UTF-8 made private-use characters,
// or an error when arrays and objects nest deeper than kMaxDepth.
Result<std::string> protectBytes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool inString = false;
  int depth = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (!inString) {
      if (c == '"') inString = true;
      if (c == '[' || c == '{') {
        if (++depth > kMaxDepth) {
          return {{}, MakeError("json: arrays and objects nested deeper than " + std::to_string(kMaxDepth) + " levels")};
        }
      } else if ((c == ']' || c == '}') && depth > 0) {
        --depth;
      }
      out += static_cast<char>(c);
      continue;
    }
    if (c == '"') {
      inString = false;
      out += '"';
    } else if (c == '\\') {
      if (i + 5 < text.size() && text[i + 1] == 'u') {
        char32_t cp = 0;
        bool hex = true;
        for (std::size_t k = 2; k < 6; ++k) {
          int h = HexDigitValue(text[i + k]);
          hex = hex && h >= 0;
          cp = (cp << 4) | static_cast<char32_t>(h < 0 ? 0 : h);
        }
        if (hex && guarded(cp)) out += "\\uf700";
      }
      out += '\\';
      if (i + 1 < text.size()) out += text[++i];
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      char32_t cp = 0;
      std::size_t n = utf8Length(text, i, cp);
      if (n == 0) {
        putBmp(out, kGuard + c);
      } else {
        if (guarded(cp)) putBmp(out, kGuard);
        out.append(text.substr(i, n));
        i += n - 1;
      }
    }
  }
  return {std::move(out), {}};
}

// Undoes protectBytes on one decoded (well-formed UTF-8) string.
std::string restoreBytes(std::string s) {
  if (s.find('\xEF') == std::string::npos) return s;
  auto cpAt = [&](std::size_t i) -> char32_t {
    if (i + 2 >= s.size() || static_cast<unsigned char>(s[i]) != 0xEF) return 0;
    return (static_cast<char32_t>(s[i] & 0x0F) << 12) | (static_cast<char32_t>(s[i + 1] & 0x3F) << 6) |
           static_cast<char32_t>(s[i + 2] & 0x3F);
  };
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = cpAt(i);
    if (cp == kGuard && guarded(cpAt(i + 3))) {
      out.append(s, i + 3, 3);
      i += 6;
    } else if (cp >= 0xF780 && cp <= 0xF7FF) {
      out += static_cast<char>(cp - kGuard);
      i += 3;
    } else {
      out += s[i];
      ++i;
    }
  }
  return out;
}

// ---- Decoding ----

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The member of obj that fills the field with this key: the exact key wherever it stands,
// else the last key equal to it without regard to ASCII letter case (as a later key
// overrides an earlier one). nullptr when there is none.
using Member = Json::object_t::value_type;

const Member* findMember(const Json& obj, std::string_view key) {
  const Member* folded = nullptr;
  const auto& map = obj.get_ref<const Json::object_t&>();
  for (const auto& member : map) {
    if (member.first == key) return &member;
    if (equalFold(member.first, key)) folded = &member;
  }
  return folded;
}

std::string kindOf(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return "a string";
    case Json::value_t::boolean:
      return "a boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "a number";
    case Json::value_t::object:
      return "an object";
    case Json::value_t::array:
      return "an array";
    default:
      return "a value of another kind";
  }
}

Error readError(const std::string& where, const std::string& why) {
  return MakeError("json: cannot read " + Quote(where) + ": " + why);
}

Error typeError(const std::string& where, const Json& v, std::string_view expected) {
  return readError(where, kindOf(v) + " where " + std::string(expected) + " is expected");
}

Error decodeValue(const Json& v, const std::string& where, std::string& out) {
  if (!v.is_string()) return typeError(where, v, "a string");
  out = restoreBytes(v.get_ref<const std::string&>());
  return {};
}

Error decodeValue(const Json& v, const std::string& where, bool& out) {
  if (!v.is_boolean()) return typeError(where, v, "true or false");
  out = v.get<bool>();
  return {};
}

Error decodeValue(const Json& v, const std::string& where, std::int32_t& out) {
  constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(kMax)) {
      return readError(where, std::to_string(n) + " is outside the 32-bit integer range");
    }
    out = static_cast<std::int32_t>(n);
    return {};
  }
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    if (n < kMin || n > kMax) return readError(where, std::to_string(n) + " is outside the 32-bit integer range");
    out = static_cast<std::int32_t>(n);
    return {};
  }
  if (v.is_number_float()) {
    // The parser keeps integers that fit 64 bits as integers; a float is written with a
    // fraction or an exponent, or is too large for any integer.
    double d = v.get<double>();
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return readError(where, "a number outside the 32-bit integer range");
    return readError(where, "a number with a fraction or an exponent where an integer is expected");
  }
  return typeError(where, v, "an integer");
}

template <Record R>
Error decodeValue(const Json& v, const std::string& where, R& out);

template <class E>
Error decodeValue(const Json& v, const std::string& where, std::optional<std::vector<E>>& out) {
  if (!v.is_array()) return typeError(where, v, "a list");
  std::vector<E> items;
  items.reserve(v.size());
  Error err;
  for (std::size_t i = 0; i < v.size(); ++i) {
    items.emplace_back();
    const Json& elem = v[i];
    if (elem.is_null()) continue;  // a null element stays empty
    err = decodeValue(elem, where + "[" + std::to_string(i) + "]", items.back());
    if (err) break;
  }
  out = std::move(items);  // what was read before an error stays, like every other field
  return err;
}

template <Record R>
Error decodeValue(const Json& v, const std::string& where, R& out) {
  if (!v.is_object()) return typeError(where, v, "an object");
  Error err;
  auto decodeField = [&](std::string_view key, std::string_view, auto& field) {
    if (err) return;
    const Member* member = findMember(v, key);
    if (member == nullptr || member->second.is_null()) return;  // missing or null: left as it was
    std::string written = restoreBytes(member->first);
    std::string inner = where.empty() ? written : where + "." + written;
    err = decodeValue(member->second, inner, field);
  };
  visitFields(out, decodeField);
  visitExtensions(out, decodeField);
  return err;
}

// Line and column (both from 1) of the byte before offset in text.
std::pair<std::size_t, std::size_t> lineColumn(std::string_view text, std::size_t offset) {
  std::size_t line = 1;
  std::size_t column = 0;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return {line, column == 0 ? 1 : column};
}

Error syntaxError(std::string_view text, const nlohmann::json::parse_error& e) {
  std::string what = e.what();
  // The parser's detail follows its " - "; its own prefix and position are replaced by ours.
  std::size_t dash = what.find(" - ");
  std::string detail = dash == std::string::npos ? "invalid JSON" : restoreBytes(what.substr(dash + 3));
  auto [line, column] = lineColumn(text, e.byte);
  return MakeError("json: syntax error at line " + std::to_string(line) + ", column " + std::to_string(column) +
                   ": " + detail);
}

template <class Root>
Error decodeRoot(std::string_view text, Root& into) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return MakeError("json: unexpected end of input: the text holds no JSON value");
  }
  try {
    auto [parsed, deepErr] = protectBytes(text);
    if (deepErr) return deepErr;
    Json doc = Json::parse(parsed.begin(), parsed.end());
    if (!doc.is_object()) return MakeError("json: the configuration is " + kindOf(doc) + ", not an object");
    return decodeValue(doc, std::string(), into);
  } catch (const nlohmann::json::parse_error& e) {
    return syntaxError(text, e);  // positions count the original bytes on lines without such bytes
  } catch (const std::exception& e) {
    return MakeError(std::string("json: ") + e.what());
  }
}

// ---- Encoding ----

class Writer {
 public:
  explicit Writer(int indent) : indent_(indent < 0 ? 0 : indent) {}

  std::string take() { return std::move(out_); }

  void value(const std::string& s) { quoted(s); }
  void value(bool b) { out_ += b ? "true" : "false"; }
  void value(std::int32_t n) { out_ += std::to_string(n); }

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
    static constexpr char kHex[] = "0123456789abcdef";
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
            // U+2028 and U+2029 end lines for some readers of JSON text.
            if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
              out_ += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
              i += 2;
            } else {
              out_ += static_cast<char>(c);
            }
            continue;
          }
          break;
      }
      out_ += "\\u00";
      out_ += kHex[c >> 4];
      out_ += kHex[c & 0xF];
    }
    out_ += '"';
  }

  int indent_;
  int depth_ = 0;
  std::string out_;
};

// ---- Default text form with field names ----

void defaultText(std::string& out, const std::string& s) { out += s; }
void defaultText(std::string& out, bool b) { out += b ? "true" : "false"; }
void defaultText(std::string& out, std::int32_t n) { out += std::to_string(n); }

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

Error DecodeConfig(std::string_view json, Config& into) { return decodeRoot(json, into); }
Error DecodeFileConfig(std::string_view json, FileConfig& into) { return decodeRoot(json, into); }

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
