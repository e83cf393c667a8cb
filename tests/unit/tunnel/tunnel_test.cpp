// Unit tests of the choice of worker for each accepted connection.
#include "tunnel/tunnel.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "param_names.h"

namespace veltrane {
namespace {

struct ChoiceCase {
  std::string name;
  std::vector<std::int64_t> open;  // per worker
  std::size_t next;
  std::size_t chosen;
};

void PrintTo(const ChoiceCase& c, std::ostream* os) { *os << c.name; }

class LeastBusyTest : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(LeastBusyTest, ChoosesTheWorkerWithFewestOpenConnections) {
  const ChoiceCase& c = GetParam();
  EXPECT_EQ(LeastBusy(c.open.size(), c.next, [&](std::size_t w) { return c.open[w]; }), c.chosen);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LeastBusyTest,
    ::testing::Values(ChoiceCase{"one worker", {7}, 0, 0}, ChoiceCase{"all idle: the next in turn", {0, 0, 0}, 1, 1},
                      ChoiceCase{"equal: the next in turn", {3, 3, 3}, 2, 2},
                      ChoiceCase{"a busy next is passed over", {3, 5, 2}, 1, 2},
                      ChoiceCase{"the search wraps round", {0, 4, 4}, 1, 0},
                      ChoiceCase{"of equals past next the first", {2, 9, 2, 2}, 1, 2},
                      ChoiceCase{"an idle worker wins at once", {0, 0, 6}, 2, 0}),
    PrintedName{});

// Turn by turn among workers kept equal: a round of choices visits every worker once.
TEST(LeastBusyTest, EqualWorkersTakeTurns) {
  std::vector<std::int64_t> open(4, 0);
  std::size_t next = 0;
  std::vector<int> taken(open.size(), 0);
  for (int round = 0; round < 8; ++round) {
    std::size_t w = LeastBusy(open.size(), next, [&](std::size_t i) { return open[i]; });
    ++taken[w];
    next = w + 1 == open.size() ? 0 : w + 1;
  }
  for (int n : taken) EXPECT_EQ(n, 2);
}

}  // namespace
}  // namespace veltrane
