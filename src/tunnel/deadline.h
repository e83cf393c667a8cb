// The deadline of a dial, a lookup or a handshake: none, or a point in time.
#pragma once

#include <chrono>
#include <optional>

namespace veltrane {

// The limit of one dial: none (timeout 0), or a point in time (already passed when negative).
struct Deadline {
  std::optional<std::chrono::steady_clock::time_point> at;
  bool expired() const { return at && *at <= std::chrono::steady_clock::now(); }
};

}  // namespace veltrane
