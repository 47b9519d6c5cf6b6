/*
 * Table tests for ReplayWindow. Each step calls mayAccept and then accept with the same counter
 * and expects the same answer, so mayAccept must leave the window unchanged and accept must record
 * what it admits. The cases cover replays, reordering within W counters, the lowest counter still
 * inside (highest − W + 1), slides across 64-bit blocks, jumps past the whole ring, and counters
 * near 2^64. A long run then checks that pairwise-swapped counters are each accepted once.
 */
#include "wireguard/replay_window.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vorn::wireguard {
namespace {

constexpr std::uint64_t W = ReplayWindow::windowSize;

struct Step {
  std::uint64_t counter;
  bool accepted;
};
struct Case {
  const char* name;
  std::vector<Step> steps;
};

TEST(ReplayWindow, CoversAtLeast2048Counters) { EXPECT_GE(W, 2048u); }

TEST(ReplayWindow, AcceptsEachCounterOnceWithinTheWindow) {
  const Case cases[] = {
      {"first counter zero, then its replay", {{0, true}, {0, false}}},
      {"out of order inside the window", {{10, true}, {5, true}, {7, true}, {5, false}, {10, false}, {11, true}}},
      {"lowest counter still inside", {{W + 100, true}, {101, true}, {101, false}}},
      {"first counter outside", {{W + 100, true}, {100, false}, {0, false}}},
      {"edges right after a one-step slide", {{W, true}, {1, true}, {W + 1, true}, {1, false}, {2, true}}},
      {"jump past the whole ring forgets old bits",
       {{5, true}, {1000000, true}, {1000000 - W + 1, true}, {1000000 - 1, true}, {1000000 - 1, false}, {5, false}}},
      {"block boundaries", {{63, true}, {64, true}, {127, true}, {128, true}, {64, false}, {65, true}}},
      {"slide by exactly one block clears it for reuse",
       {{0, true}, {64 * ReplayWindow::blocks, true}, {64 * ReplayWindow::blocks + 1, true},
        {64 * ReplayWindow::blocks + 1 - W + 1, true}, {64 * ReplayWindow::blocks + 1 - W, false}, {0, false}}},
      {"largest counters", {{~std::uint64_t{0} - 1, true}, {~std::uint64_t{0} - 1, false}, {~std::uint64_t{0} - W, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReplayWindow window;
    for (const Step& step : c.steps) {
      EXPECT_EQ(window.mayAccept(step.counter), step.accepted) << step.counter;
      EXPECT_EQ(window.accept(step.counter), step.accepted) << step.counter;
    }
  }
}

TEST(ReplayWindow, EveryCounterOfALongRunIsAcceptedOnceInAnyLocalOrder) {
  ReplayWindow window;
  // Pairs swapped: 1,0,3,2,... as reordering on the path would do.
  for (std::uint64_t i = 0; i < 10 * W; i += 2) {
    ASSERT_TRUE(window.accept(i + 1));
    ASSERT_TRUE(window.accept(i));
    ASSERT_FALSE(window.accept(i + 1));
  }
  // The run ends with highest 10W−1, so the lowest inside is 10W−W. One below that is refused.
  EXPECT_FALSE(window.accept(10 * W - W - 1));
}

}  // namespace
}  // namespace vorn::wireguard
