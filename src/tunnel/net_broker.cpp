// The broker a confined process dials through: where it is kept.
#include "tunnel/net_broker.h"

#include <atomic>

namespace veltrane {
namespace {

// Set before the workers dial and read by each dial; acquire/release so a dial that sees the
// pointer sees the broker it points to.
std::atomic<const NetBroker*> current{nullptr};

}  // namespace

void SetNetBroker(const NetBroker* broker) { current.store(broker, std::memory_order_release); }

const NetBroker* GetNetBroker() { return current.load(std::memory_order_acquire); }

}  // namespace veltrane
