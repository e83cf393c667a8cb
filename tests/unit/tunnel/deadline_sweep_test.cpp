// Unit tests of the per-worker deadline sweep: who is told, when, and what leaves the list.
#include "tunnel/deadline_sweep.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

namespace veltrane {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// final: nothing derives from it, so deleting one as an Entry needs no virtual destructor.
struct Entry final : DeadlineEntry {
  Clock::time_point toldAt{};
  int told = 0;
  std::function<void()> onTold;
  void deadlinePassed() override {
    ++told;
    toldAt = Clock::now();
    if (onTold) onTold();
  }
};

template <class F>
bool runUntil(asio::io_context& ctx, F cond, milliseconds bound = std::chrono::seconds(10)) {
  auto end = Clock::now() + bound;
  while (!cond() && Clock::now() < end) ctx.run_for(milliseconds(10));
  return cond();
}

struct DeadlineSweepTest : ::testing::Test {
  asio::io_context ctx;
  asio::any_io_executor ex{ctx.get_executor()};
  DeadlineSweep& sweep = DeadlineSweep::Of(ex);
  Clock::time_point start = Clock::now();
};

// Deadlines given in any order, an earlier one after a later one among them: each entry is
// told once, at its deadline or a little after, never before.
TEST_F(DeadlineSweepTest, TellsEachEntryAtItsDeadline) {
  EXPECT_EQ(&sweep, &DeadlineSweep::Of(ex));  // one per loop
  const std::vector<int> offsets{300, 100, 500, 200, 200};
  std::vector<Entry> entries(offsets.size());
  for (std::size_t i = 0; i < offsets.size(); ++i) sweep.watch(entries[i], start + milliseconds(offsets[i]), ex);
  EXPECT_EQ(sweep.size(), offsets.size());
  ASSERT_TRUE(runUntil(ctx, [&] { return sweep.size() == 0; }));
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    SCOPED_TRACE(offsets[i]);
    EXPECT_EQ(entries[i].told, 1);
    EXPECT_GE(entries[i].toldAt - start, milliseconds(offsets[i]));
    EXPECT_LT(entries[i].toldAt - start, milliseconds(offsets[i] + 250));
  }
  ctx.run_for(milliseconds(100));
  for (const Entry& e : entries) EXPECT_EQ(e.told, 1);  // and never again
}

// A deadline already passed is told on the loop's next turn, not inside watch.
TEST_F(DeadlineSweepTest, PassedDeadlineIsToldOnTheNextTurn) {
  Entry late;
  sweep.watch(late, start - milliseconds(5), ex);
  EXPECT_EQ(late.told, 0);
  ASSERT_TRUE(runUntil(ctx, [&] { return late.told == 1; }, milliseconds(500)));
}

// Entries that leave before their deadline (a handshake that ended) are never told, and one
// that leaves early does not make the sweep tell a later one early.
TEST_F(DeadlineSweepTest, ForgottenAndDestroyedEntriesAreNotTold) {
  Entry forgotten, kept;
  auto destroyed = std::make_unique<Entry>();
  sweep.watch(forgotten, start + milliseconds(100), ex);
  sweep.watch(*destroyed, start + milliseconds(100), ex);
  sweep.watch(kept, start + milliseconds(300), ex);
  sweep.forget(forgotten);
  sweep.forget(forgotten);  // a second forget is nothing
  destroyed.reset();
  EXPECT_EQ(sweep.size(), 1u);
  ASSERT_TRUE(runUntil(ctx, [&] { return kept.told == 1; }));
  EXPECT_GE(kept.toldAt - start, milliseconds(300));
  EXPECT_EQ(forgotten.told, 0);
}

// Watching again gives the entry its new deadline, later or earlier than the old one.
TEST_F(DeadlineSweepTest, WatchingAgainMovesTheDeadline) {
  Entry later, sooner;
  sweep.watch(later, start + milliseconds(100), ex);
  sweep.watch(later, start + milliseconds(400), ex);
  sweep.watch(sooner, start + milliseconds(600), ex);
  sweep.watch(sooner, start + milliseconds(200), ex);
  EXPECT_EQ(sweep.size(), 2u);
  ASSERT_TRUE(runUntil(ctx, [&] { return later.told == 1 && sooner.told == 1; }));
  EXPECT_GE(later.toldAt - start, milliseconds(400));
  EXPECT_GE(sooner.toldAt - start, milliseconds(200));
  EXPECT_LT(sooner.toldAt - start, milliseconds(450));
}

// What a told entry does (watch itself again, forget another that is due with it) leaves the
// walk whole: every other entry is still told once.
TEST_F(DeadlineSweepTest, ToldEntriesMayWatchAgainOrForgetOthers) {
  Entry again, other, third;
  again.onTold = [&] {
    if (again.told == 1) sweep.watch(again, Clock::now() + milliseconds(100), ex);
    sweep.forget(other);  // off the list already, or not yet told: nothing breaks
  };
  for (Entry* e : {&again, &other, &third}) sweep.watch(*e, start + milliseconds(50), ex);
  ASSERT_TRUE(runUntil(ctx, [&] { return again.told == 2; }));
  EXPECT_EQ(third.told, 1);
  EXPECT_LE(other.told, 1);
  EXPECT_EQ(sweep.size(), 0u);
}

// A loop destroyed with entries pending: the entries outlive the sweep's list and leave
// nothing behind (sanitizers check the memory).
TEST(DeadlineSweepShutdownTest, LoopDestroyedWithEntriesPending) {
  Entry outlives;
  {
    asio::io_context ctx;
    asio::any_io_executor ex(ctx.get_executor());
    DeadlineSweep::Of(ex).watch(outlives, Clock::now() + std::chrono::hours(1), ex);
    ctx.run_for(milliseconds(10));
  }
  EXPECT_EQ(outlives.told, 0);
}

}  // namespace
}  // namespace veltrane
