// The idle watch on a manual clock: when it closes, when it trims, and the
// limits a configuration can ask for.
#include "manual_time.hpp"
#include "relay/idle.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace vorn::relay {
namespace {

using namespace std::chrono_literals;
using Step = IdleWatch::Step;
using testing::ManualTime;

TEST(IdleLimit, SecondsBecomeALimitThatNeverWraps) {
  struct Case {
    std::int64_t seconds;
    std::chrono::nanoseconds limit;
  };
  constexpr auto never = std::chrono::nanoseconds::max();
  const Case cases[] = {
      {1, 1s},
      {0, 900s},  // none asked for: the default
      {-5, 900s},
      {std::numeric_limits<std::int64_t>::min(), 900s},
      {900, 900s},
      {9'223'372'036, 9'223'372'036s},  // the most seconds nanoseconds can count
      {9'223'372'037, never},
      {18'446'744'074, never},  // once wrapped to 0.29 s
      {std::numeric_limits<std::int64_t>::max(), never},
  };
  for (const auto& c : cases) EXPECT_EQ(idleLimitOf(c.seconds), c.limit) << c.seconds;
}

TEST(IdleWatch, ClosesAtTheFirstTickThatFindsTheLimitPassed) {
  struct Case {
    const char* what;
    std::chrono::nanoseconds limit;
    std::vector<std::chrono::nanoseconds> touches;  // since the start
    int closingTick;                                // ticks every 5 s; 0: none of the first 200
  };
  const Case cases[] = {
      {"a short limit, nothing moves", 1s, {}, 1},
      {"the limit equals the period", 5s, {}, 1},
      {"just over the period", 5s + 1ns, {}, 2},
      {"half a second counts", 1s, {4500ms}, 2},
      {"activity pushes it on", 7s, {3s, 9s, 14s}, 5},
      {"activity just before the tick", 5s, {4999ms}, 2},
      {"the default", 900s, {}, 180},
      {"never", idleLimitOf(18'446'744'074), {}, 0},
  };
  for (const auto& c : cases) {
    ManualTime time;
    const auto start = time.now();
    ActivityClock activity(time);
    IdleWatch watch(activity, c.limit, 5s);
    auto touch = c.touches.begin();
    int closed = 0;
    for (int tick = 1; tick <= 200 && closed == 0; ++tick) {
      const auto at = start + tick * 5s;
      for (; touch != c.touches.end() && start + *touch <= at; ++touch) {
        time.set(start + *touch);
        activity.touch();
      }
      time.set(at);
      if (watch.tick() == Step::Close) closed = tick;
    }
    EXPECT_EQ(closed, c.closingTick) << c.what;
  }
}

TEST(IdleWatch, TrimsOncePerQuietSpell) {
  ManualTime time;
  ActivityClock activity(time);
  IdleWatch watch(activity, 1h, 5s);
  auto at = time.now();
  auto next = [&](std::chrono::nanoseconds touchedBefore) {
    at += 5s;
    if (touchedBefore > 0s) {
      time.set(at - touchedBefore);
      activity.touch();
    }
    time.set(at);
    return watch.tick();
  };
  EXPECT_EQ(next(0s), Step::Trim);  // nothing since the start
  EXPECT_EQ(next(0s), Step::Wait);
  EXPECT_EQ(next(1s), Step::Wait);  // moved a second before the tick
  EXPECT_EQ(next(0s), Step::Trim);  // a new quiet spell
  EXPECT_EQ(next(0s), Step::Wait);
}

}  // namespace
}  // namespace vorn::relay
