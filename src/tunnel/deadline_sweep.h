// The per-worker deadline sweep: handshakes that pass their deadline are ended, with one timer
// for the whole worker instead of one per connection.
//
// A connection's handshake deadline is nearly always met: the handshake ends within
// milliseconds and its deadline (30 s by default) goes unused. A timer per connection would
// cost a timer-queue entry, a coroutine racing the handshake and, whenever the queue was empty,
// a system call to set the timer, only to be cancelled. Here an entry is a node on the worker's
// list (two pointer stores to join, two to leave), and the worker's one timer is set for the
// earliest deadline only when that moves earlier. When the timer fires, every entry whose
// deadline has passed is taken off the list and told; the timer is then set for the earliest
// left. Entries added later with later deadlines (the usual case) never touch the timer, and
// entries that leave early leave it set for a time when it finds nothing to do. An entry is
// told at its deadline or a little after, never before.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <cstddef>
#include <optional>

#include "tunnel/intrusive_list.h"

namespace veltrane {

class DeadlineSweep;

// What the sweep knows of one deadline; the watcher derives from it.
class DeadlineEntry {
 public:
  using Clock = std::chrono::steady_clock;

  DeadlineEntry() = default;
  DeadlineEntry(const DeadlineEntry&) = delete;
  DeadlineEntry& operator=(const DeadlineEntry&) = delete;

 protected:
  ~DeadlineEntry();
  // The deadline has passed; the entry has been taken off the sweep's list already. It may
  // watch itself again or forget other entries, but must neither watch nor destroy another.
  virtual void deadlinePassed() = 0;

 private:
  friend class DeadlineSweep;
  DeadlineSweep* sweep_ = nullptr;  // set while on a sweep's list
  ListLinks<DeadlineEntry> links_;
  Clock::time_point at_{};
};

// One per event loop, made on first use; everything runs on that loop's one thread.
class DeadlineSweep : public asio::execution_context::service {
 public:
  using Clock = DeadlineEntry::Clock;
  static asio::execution_context::id id;

  explicit DeadlineSweep(asio::execution_context& context);
  ~DeadlineSweep() override;

  // The sweep of the event loop behind ex.
  static DeadlineSweep& Of(const asio::any_io_executor& ex);

  // Puts the entry on the list with its deadline (one already passed is told on the loop's
  // next turn, not inside this call); an entry on the list already takes the new deadline.
  // ex is the loop the entry lives on.
  void watch(DeadlineEntry& entry, Clock::time_point at, const asio::any_io_executor& ex);
  // Takes the entry off the list; nothing when it is not on it.
  void forget(DeadlineEntry& entry) noexcept;
  std::size_t size() const noexcept { return entries_.size(); }

 private:
  void shutdown() override;
  void armFor(Clock::time_point at);
  void sweep();

  IntrusiveList<DeadlineEntry, &DeadlineEntry::links_> entries_;
  std::optional<asio::steady_timer> timer_;
  std::optional<Clock::time_point> armedFor_;  // when the pending wait of the timer ends
  bool down_ = false;  // the event loop is shutting down
};

}  // namespace veltrane
