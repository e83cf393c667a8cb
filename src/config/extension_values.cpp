// Range checks of the extension keys' values: every key's range in one place.
#include "config/extension_values.h"

#include "base/globals.h"
#include "base/status.h"

namespace veltrane {

std::optional<ValueFault> FindValueFault(const Config& c) {
  if (!c.Tunnels) return std::nullopt;
  for (const Tunnel& t : *c.Tunnels) {
    if (t.IdleTimeout < 0) return ValueFault{Name(t), "idle-timeout", t.IdleTimeout};
  }
  return std::nullopt;
}

void CheckExtensionValues(const Config& c) {
  std::optional<ValueFault> fault = FindValueFault(c);
  if (!fault) return;
  OutputError(true, 2, options.mono, "Tunnel %s %s %d is out of range.", {fault->tunnel, fault->key, fault->value});
}

}  // namespace veltrane
