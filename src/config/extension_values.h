// Range checks of the extension keys' values, made before a start opens anything.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/records.h"

namespace veltrane {

// The name a fault outside every tunnel is told by.
inline constexpr std::string_view kWholeConfigName = "the configuration";

// A value outside its key's range: where it stands (a tunnel's display name, or
// kWholeConfigName for a top-level key), the key and the value as configured.
struct ValueFault {
  std::string tunnel;
  std::string_view key;
  std::int64_t value = 0;
  std::optional<std::string> text = std::nullopt;  // set for a text key: the value that is none of the key's words
};

// The first value outside its range, in configuration order, or nothing.
std::optional<ValueFault> FindValueFault(const Config& c);

// Ends the process with exit status 2 and a message naming the tunnel (or the configuration),
// the key and the value when a value is outside its range; returns otherwise.
void CheckExtensionValues(const Config& c);

// The message CheckExtensionValues writes for fault, as one text.
std::string ValueFaultText(const ValueFault& fault);

}  // namespace veltrane
