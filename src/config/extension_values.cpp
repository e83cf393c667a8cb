// Range checks of the extension keys' values: every key's range in one place.
#include "config/extension_values.h"

#include "base/globals.h"
#include "base/status.h"
#include "base/verbs.h"

#include <sys/un.h>

#include <initializer_list>
#include <string_view>

namespace veltrane {

namespace {

// Finds the first configured value outside its range and words it for two uses. FindValueFault
// checks the top-level keys, then the tunnels in list order, and stops at the first fault, so
// later ones show up only once it is corrected. wordFault picks the sentence from the fault's key,
// text and tunnel and hands it to a callable. CheckExtensionValues passes that on to OutputError,
// ValueFaultText to Format, so both give the same wording.
bool oneOf(std::string_view value, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (value == w) return true;
  }
  return false;
}

}  // namespace

std::optional<ValueFault> FindValueFault(const Config& c) {
  // A socket's name must fit its address with the terminating NUL.
  if (c.ControlSocket.size() >= sizeof(sockaddr_un{}.sun_path)) {
    // On Linux sun_path has 108 bytes, so a name of 107 bytes passes and one of 108 is refused.
    // The key may be a view because it points to a literal, while the value is copied into the
    // fault.
    return ValueFault{std::string(kWholeConfigName), "control-socket", 0, c.ControlSocket};
  }
  if (c.DrainTimeout < 0) return ValueFault{std::string(kWholeConfigName), "drain-timeout", c.DrainTimeout};
  const LogSettings& log = c.Log;
  // Empty means not set and passes. The comparison is exact, so "JSON" is refused.
  if (!log.Format.empty() && log.Format != "text" && log.Format != "json") {
    return ValueFault{std::string(kWholeConfigName), "log.format", 0, log.Format};
  }
  // Set at all, the endpoint needs a port it can listen on.
  if (c.Metrics != MetricsSettings{} && (c.Metrics.Port < 1 || c.Metrics.Port > 65535)) {
    // Without text the number is printed: 70000 gives "The configuration's metrics.port 70000 is
    // out of range."
    return ValueFault{std::string(kWholeConfigName), "metrics.port", c.Metrics.Port};
  }
  if (!c.Tunnels) return std::nullopt;
  for (const Tunnel& t : *c.Tunnels) {
    if (t.Listen.HandshakeTimeout.value < 0)
      return ValueFault{Name(t), "handshake-timeout", t.Listen.HandshakeTimeout.value};
    if (t.Listen.MaxConnections < 0) return ValueFault{Name(t), "max-connections", t.Listen.MaxConnections};
    // "any" is accepted on the listening side only; the connecting side below must name one
    // version.
    if (!t.Listen.ProxyProtocol.empty() && !oneOf(t.Listen.ProxyProtocol, {"v1", "v2", "any"}))
      return ValueFault{Name(t), "proxy-protocol", 0, t.Listen.ProxyProtocol};
    if (t.IdleTimeout < 0) return ValueFault{Name(t), "idle-timeout", t.IdleTimeout};
    if (!t.Connect.ProxyProtocol.empty() && !oneOf(t.Connect.ProxyProtocol, {"v1", "v2"}))
      return ValueFault{Name(t), "proxy-protocol", 0, t.Connect.ProxyProtocol};
  }
  return std::nullopt;
}

namespace {

// Hands the fault's words (its format and arguments) to say.
template <class Say>
void wordFault(const ValueFault& fault, const Say& say) {
  // This test has to come first: a control-socket fault also carries text and kWholeConfigName, so
  // the next branch would call it an unknown value.
  if (fault.key == "control-socket" && fault.text) {
    say("The configuration's %s %q is too long for a socket name.", {fault.key, *fault.text});
  } else if (fault.text && fault.tunnel == kWholeConfigName) {
    say("The configuration's %s %q is not a known value.", {fault.key, *fault.text});
  } else if (fault.text) {
    say("Tunnel %s %s %q is not a known value.", {fault.tunnel, fault.key, *fault.text});
  } else if (fault.tunnel == kWholeConfigName) {
    say("The configuration's %s %d is out of range.", {fault.key, fault.value});
  } else {
    say("Tunnel %s %s %d is out of range.", {fault.tunnel, fault.key, fault.value});
  }
}

}  // namespace

void CheckExtensionValues(const Config& c) {
  std::optional<ValueFault> fault = FindValueFault(c);
  if (!fault) return;
  wordFault(*fault, [](std::string_view format, Args args) { OutputError(true, 2, options.mono, format, args); });
}

std::string ValueFaultText(const ValueFault& fault) {
  std::string text;
  // The argument list lives only until the call to say ends, so the text is built inside the
  // callable.
  wordFault(fault, [&text](std::string_view format, Args args) { text = Format(format, args); });
  return text;
}

}  // namespace veltrane
