// The per-worker idle sweep: the list of relays with a limit and the one-second walk over it.
#include "tunnel/idle_sweep.h"

#include <chrono>

namespace veltrane {
namespace {

constexpr std::chrono::seconds kTick{1};

}  // namespace

asio::execution_context::id IdleSweep::id;

IdleEntry::~IdleEntry() {
  if (sweep_ != nullptr) sweep_->forget(*this);
}

IdleSweep::IdleSweep(asio::execution_context& context) : asio::execution_context::service(context) {}

IdleSweep::~IdleSweep() = default;

IdleSweep& IdleSweep::Of(const asio::any_io_executor& ex) {
  return asio::use_service<IdleSweep>(asio::query(ex, asio::execution::context));
}

void IdleSweep::watch(IdleEntry& entry, std::uint32_t seconds, const asio::any_io_executor& ex) {
  if (down_ || seconds == 0) return;
  entry.limit_ = seconds;
  entry.still_ = 0;
  entry.moved_ = true;
  if (entry.sweep_ == nullptr) {
    entry.sweep_ = this;
    entries_.pushFront(entry);
  }
  if (!timer_) timer_.emplace(ex);
  arm();
}

void IdleSweep::forget(IdleEntry& entry) noexcept {
  if (entry.sweep_ != this) return;
  entries_.erase(entry);
  entry.sweep_ = nullptr;
}

// One timer for the whole worker, running only while some entry has a limit.
void IdleSweep::arm() {
  if (armed_ || entries_.front() == nullptr || !timer_) return;
  armed_ = true;
  timer_->expires_after(kTick);
  timer_->async_wait([this](const std::error_code& ec) {
    armed_ = false;
    if (ec || down_) return;
    sweep();
    arm();
  });
}

void IdleSweep::sweep() {
  for (IdleEntry* e = entries_.front(); e != nullptr;) {
    IdleEntry* next = entries_.next(*e);  // e leaves the list when it expires; nothing else does here
    if (e->moved_) {
      e->moved_ = false;
      e->still_ = 0;
    } else if (++e->still_ >= e->limit_) {
      forget(*e);
      e->idleExpired();
    }
    e = next;
  }
}

// The loop's handlers, relays among them, are destroyed after this; entries then find
// themselves off the list and the timer already gone.
void IdleSweep::shutdown() {
  down_ = true;
  while (IdleEntry* e = entries_.front()) forget(*e);
  timer_.reset();
}

}  // namespace veltrane
