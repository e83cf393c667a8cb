// The per-worker idle sweep: relays that moved no byte for their limit are ended.
//
// A relay only notes that it moved something (one store per wake-up); once a second the
// sweep walks the worker's relays that have a limit, counts the seconds each stayed still
// and ends those that reached their limit. No timer is armed per connection or per wake-up,
// so the relay's fast path costs nothing more. A relay is ended between its limit and one
// second later, never before.
#pragma once

#include <asio.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "tunnel/intrusive_list.h"

namespace veltrane {

class IdleSweep;

// What the sweep knows of one relay; the relay derives from it.
class IdleEntry {
 public:
  IdleEntry() = default;
  IdleEntry(const IdleEntry&) = delete;
  IdleEntry& operator=(const IdleEntry&) = delete;

  // Something moved: the still seconds count from zero again.
  void noteActivity() noexcept { moved_ = true; }

 protected:
  ~IdleEntry();
  // The entry stayed still for its limit; it has been taken off the sweep's list already.
  virtual void idleExpired() = 0;

 private:
  friend class IdleSweep;
  IdleSweep* sweep_ = nullptr;  // set while on a sweep's list
  ListLinks<IdleEntry> links_;
  std::uint32_t limit_ = 0;  // seconds
  std::uint32_t still_ = 0;  // sweeps in a row that found nothing moved
  bool moved_ = true;
};

// One per event loop, made on first use; everything runs on that loop's one thread.
class IdleSweep : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit IdleSweep(asio::execution_context& context);
  ~IdleSweep() override;

  // The sweep of the event loop behind ex.
  static IdleSweep& Of(const asio::any_io_executor& ex);

  // Puts the entry on the list with a limit of seconds (> 0), or gives it that limit when it
  // is on the list already; its still time starts anew. ex is the loop the entry lives on.
  void watch(IdleEntry& entry, std::uint32_t seconds, const asio::any_io_executor& ex);
  // Takes the entry off the list; nothing when it is not on it.
  void forget(IdleEntry& entry) noexcept;
  std::size_t size() const noexcept { return entries_.size(); }

 private:
  void shutdown() override;
  void arm();
  void sweep();

  IntrusiveList<IdleEntry, &IdleEntry::links_> entries_;
  std::optional<asio::steady_timer> timer_;
  bool armed_ = false;
  bool down_ = false;  // the event loop is shutting down
};

}  // namespace veltrane
