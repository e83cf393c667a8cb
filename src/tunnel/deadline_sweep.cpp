// The per-worker deadline sweep: the list of pending deadlines and the one timer behind them.
#include "tunnel/deadline_sweep.h"

namespace veltrane {

asio::execution_context::id DeadlineSweep::id;

DeadlineEntry::~DeadlineEntry() {
  if (sweep_ != nullptr) sweep_->forget(*this);
}

DeadlineSweep::DeadlineSweep(asio::execution_context& context) : asio::execution_context::service(context) {}

DeadlineSweep::~DeadlineSweep() = default;

DeadlineSweep& DeadlineSweep::Of(const asio::any_io_executor& ex) {
  return asio::use_service<DeadlineSweep>(asio::query(ex, asio::execution::context));
}

void DeadlineSweep::watch(DeadlineEntry& entry, Clock::time_point at, const asio::any_io_executor& ex) {
  if (down_) return;
  entry.at_ = at;
  if (entry.sweep_ == nullptr) {
    entry.sweep_ = this;
    entries_.pushFront(entry);
  }
  if (!timer_) timer_.emplace(ex);
  if (!armedFor_ || at < *armedFor_) armFor(at);
}

void DeadlineSweep::forget(DeadlineEntry& entry) noexcept {
  if (entry.sweep_ != this) return;
  entries_.erase(entry);
  entry.sweep_ = nullptr;
}

// Setting the timer again cancels its pending wait, whose handler then does nothing: only the
// wait of the time last set sweeps.
void DeadlineSweep::armFor(Clock::time_point at) {
  armedFor_ = at;
  timer_->expires_at(at);
  timer_->async_wait([this, at](const std::error_code& ec) {
    if (ec || down_ || armedFor_ != at) return;
    armedFor_.reset();
    sweep();
  });
}

void DeadlineSweep::sweep() {
  const Clock::time_point now = Clock::now();
  std::optional<Clock::time_point> earliest;
  // Every entry that is due leaves the list first, chained through its own links meanwhile,
  // and is told afterwards, so that what one of them does when told (watch again, forget
  // another) cannot break the walk.
  DeadlineEntry* due = nullptr;
  for (DeadlineEntry* e = entries_.front(); e != nullptr;) {
    DeadlineEntry* next = entries_.next(*e);
    if (e->at_ <= now) {
      forget(*e);
      e->links_.next = due;
      due = e;
    } else if (!earliest || e->at_ < *earliest) {
      earliest = e->at_;
    }
    e = next;
  }
  while (due != nullptr) {
    DeadlineEntry* e = due;
    due = e->links_.next;
    e->links_.next = nullptr;
    e->deadlinePassed();
  }
  if (earliest && (!armedFor_ || *earliest < *armedFor_)) armFor(*earliest);
}

// The loop's handlers, connections among them, are destroyed after this; entries then find
// themselves off the list and the timer already gone.
void DeadlineSweep::shutdown() {
  down_ = true;
  while (DeadlineEntry* e = entries_.front()) forget(*e);
  armedFor_.reset();
  timer_.reset();
}

}  // namespace veltrane
