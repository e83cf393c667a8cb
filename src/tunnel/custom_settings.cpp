// Parsing custom TLS settings texts ("key: value; key: value") into TlsSettings.
#include "tunnel/custom_settings.h"

#include <string>
#include <utility>

#include "base/text.h"
#include "base/verbs.h"

namespace veltrane {
namespace {

// The table entry whose name equals name exactly, or nullptr.
template <class Entry, std::size_t N>
const Entry* findName(const Entry (&table)[N], std::string_view name) {
  for (const Entry& e : table) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

// The error messages, one per key, with the key written in its documented mixed case.
constexpr std::string_view kBadMinVersion = "Invalid custom setting: \"minVersion: %s\"";
constexpr std::string_view kBadMaxVersion = "Invalid custom setting: \"maxVersion: %s\"";
constexpr std::string_view kBadCipherSuites = "Invalid custom setting: \"cipherSuites: %s\"";
constexpr std::string_view kBadCurves = "Invalid custom setting: \"CurvePreferences: %s\"";
constexpr std::string_view kBadTickets = "Invalid custom setting: \"SessionTicketsDisabled: %s\"";
constexpr std::string_view kBadRecordSizing = "Invalid custom setting: \"DynamicRecordSizingDisabled: %s\"";
constexpr std::string_view kUnknownKey = "Unknown custom setting: \"%s\"";

Error invalid(std::string_view format, std::string_view shown) { return MakeError(Format(format, {shown})); }

// "true" and "false" exactly as written; anything else leaves out untouched.
bool parseBool(std::string_view value, bool& out) {
  if (value == "true") {
    out = true;
    return true;
  }
  if (value == "false") {
    out = false;
    return true;
  }
  return false;
}

}  // namespace

Error applyCustom(std::string_view custom, TlsSettings& into) {
  for (std::string_view item : Split(custom, ";")) {
    std::size_t colon = item.find(':');
    if (colon == std::string_view::npos) continue;  // no key/value pair: not an item at all
    std::string key = ToLower(TrimSpace(item.substr(0, colon)));
    std::string_view value = TrimSpace(item.substr(colon + 1));
    std::string lower = ToLower(value);

    if (key == "minversion" || key == "maxversion") {
      const ProtocolVersionName* v = findName(protocolVersionNames, lower);
      bool isMin = key == "minversion";
      if (v == nullptr) return invalid(isMin ? kBadMinVersion : kBadMaxVersion, value);
      (isMin ? into.minVersion : into.maxVersion) = v->version;
    } else if (key == "nextprotos") {
      std::vector<std::string> protos;
      for (std::string_view p : Split(value, ",")) protos.emplace_back(TrimSpace(p));
      into.nextProtos = std::move(protos);
    } else if (key == "ciphersuites") {
      std::vector<std::uint16_t> suites;
      for (std::string_view element : Split(lower, ",")) {
        std::string_view name = TrimSpace(element);
        const CipherSuiteName* s = findName(cipherSuiteNames, name);
        if (s == nullptr) return invalid(kBadCipherSuites, name);
        suites.push_back(s->id);
      }
      into.cipherSuites = std::move(suites);
    } else if (key == "curvepreferences") {
      std::vector<std::uint16_t> curves;
      for (std::string_view element : Split(value, ",")) {
        std::string_view name = TrimSpace(element);
        const CurveName* c = findName(curveNames, ToLower(name));
        if (c == nullptr) return invalid(kBadCurves, name);
        curves.push_back(c->group);
      }
      into.curves = std::move(curves);
    } else if (key == "sessionticketsdisabled") {
      if (!parseBool(value, into.sessionTicketsDisabled)) return invalid(kBadTickets, value);
    } else if (key == "dynamicrecordsizingdisabled") {
      if (!parseBool(value, into.dynamicRecordSizingDisabled)) return invalid(kBadRecordSizing, value);
    } else {
      return invalid(kUnknownKey, key);
    }
  }
  return {};
}

}  // namespace veltrane
