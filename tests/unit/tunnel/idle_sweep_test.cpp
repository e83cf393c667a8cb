// Unit tests of the per-worker idle sweep: who is ended, when, and what leaves the list.
#include "tunnel/idle_sweep.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

namespace veltrane {
namespace {

using Clock = std::chrono::steady_clock;

// final: nothing derives from it, so deleting one as an Entry needs no virtual destructor.
struct Entry final : IdleEntry {
  Clock::time_point expiredAt{};
  bool expired = false;
  void idleExpired() override {
    expired = true;
    expiredAt = Clock::now();
  }
};

// Runs the loop until cond holds or the bound passes.
template <class F>
bool runUntil(asio::io_context& ctx, F cond, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
  auto end = Clock::now() + bound;
  while (!cond() && Clock::now() < end) ctx.run_for(std::chrono::milliseconds(20));
  return cond();
}

TEST(IdleSweepTest, EndsStillEntriesBetweenTheirLimitAndOneSecondLater) {
  asio::io_context ctx;
  auto ex = asio::any_io_executor(ctx.get_executor());
  IdleSweep& sweep = IdleSweep::Of(ex);
  EXPECT_EQ(&sweep, &IdleSweep::Of(ex));  // one per loop
  Entry one, two;
  auto start = Clock::now();
  sweep.watch(one, 1, ex);
  sweep.watch(two, 2, ex);
  EXPECT_EQ(sweep.size(), 2u);
  ASSERT_TRUE(runUntil(ctx, [&] { return one.expired && two.expired; }));
  EXPECT_GE(one.expiredAt - start, std::chrono::seconds(1));
  EXPECT_LT(one.expiredAt - start, std::chrono::milliseconds(2500));
  EXPECT_GE(two.expiredAt - start, std::chrono::seconds(2));
  EXPECT_LT(two.expiredAt - start, std::chrono::milliseconds(3500));
  EXPECT_EQ(sweep.size(), 0u);
}

TEST(IdleSweepTest, ActivityKeepsAnEntryAlive) {
  asio::io_context ctx;
  auto ex = asio::any_io_executor(ctx.get_executor());
  IdleSweep& sweep = IdleSweep::Of(ex);
  Entry busy, still;
  sweep.watch(busy, 1, ex);
  sweep.watch(still, 1, ex);
  // Something moves on busy every 100 ms for 2.5 s: well past its limit, it is still there.
  asio::steady_timer tick(ctx);
  int ticks = 0;
  std::function<void()> again = [&] {
    tick.expires_after(std::chrono::milliseconds(100));
    tick.async_wait([&](const std::error_code& ec) {
      if (ec || ++ticks == 25) return;
      busy.noteActivity();
      again();
    });
  };
  again();
  ASSERT_TRUE(runUntil(ctx, [&] { return ticks == 25; }));
  EXPECT_TRUE(still.expired);
  EXPECT_FALSE(busy.expired);
  ASSERT_TRUE(runUntil(ctx, [&] { return busy.expired; }));  // and ended once it stays still
}

TEST(IdleSweepTest, ForgottenAndDestroyedEntriesLeaveTheList) {
  asio::io_context ctx;
  auto ex = asio::any_io_executor(ctx.get_executor());
  IdleSweep& sweep = IdleSweep::Of(ex);
  Entry kept;
  {
    std::vector<std::unique_ptr<Entry>> many;
    for (int i = 0; i < 100; ++i) {
      many.push_back(std::make_unique<Entry>());
      sweep.watch(*many.back(), 1, ex);
    }
    sweep.watch(kept, 1, ex);
    sweep.forget(*many[50]);
    sweep.forget(*many[50]);  // twice is harmless
    EXPECT_EQ(sweep.size(), 100u);
  }
  EXPECT_EQ(sweep.size(), 1u);
  ASSERT_TRUE(runUntil(ctx, [&] { return kept.expired; }));
  // The timer stops with the list empty, so the loop runs out of work.
  EXPECT_EQ(ctx.run_for(std::chrono::seconds(3)), 0u);
}

TEST(IdleSweepTest, EntriesOutliveTheirLoop) {
  Entry e;
  {
    asio::io_context ctx;
    auto ex = asio::any_io_executor(ctx.get_executor());
    IdleSweep::Of(ex).watch(e, 5, ex);
  }
  EXPECT_FALSE(e.expired);  // and its destructor finds it off every list
}

}  // namespace
}  // namespace veltrane
