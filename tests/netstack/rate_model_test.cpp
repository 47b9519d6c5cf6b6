#include "netstack/rate_model.hpp"

#include <gtest/gtest.h>

namespace vorn::netstack {
namespace {

using namespace std::chrono_literals;
using Clock = RateModel::Clock;

// Sending and acknowledgements every 100 us for `duration`, as a path
// delivering `bytesPerSecond` would produce them.
Clock::time_point deliver(RateModel& model, Clock::time_point now, double bytesPerSecond, Clock::duration duration,
                          bool appLimited = false) {
  constexpr auto step = 100us;
  const auto bytes = static_cast<std::size_t>(bytesPerSecond * std::chrono::duration<double>(step).count());
  for (const auto end = now + duration; now < end; now += step) {
    model.sent(bytes);
    model.acknowledged(bytes, appLimited, now);
  }
  return now;
}

TEST(RateModel, LearnsTheBottleneckAndPacesAroundIt) {
  auto now = Clock::now();
  RateModel model(now);
  model.roundTrip(1ms, now);
  now = deliver(model, now, 50e6, 200ms);
  EXPECT_FALSE(model.inStartup());
  EXPECT_NEAR(model.bottleneckRate(), 50e6, 5e6);
  EXPECT_GE(model.pacingRate(), 0.7 * 50e6);
  EXPECT_LE(model.pacingRate(), 1.3 * 50e6);
}

TEST(RateModel, BunchedAcknowledgementsDoNotRaiseTheEstimateAboveTheSendingRate) {
  auto now = Clock::now();
  RateModel model(now);
  model.roundTrip(1ms, now);
  now = deliver(model, now, 50e6, 200ms);
  // Sending goes on at 50 MB/s, but acknowledgements come in clumps: nothing
  // for 3 ms, then all of them within one.
  for (int clump = 0; clump < 20; ++clump) {
    for (int i = 0; i < 30; ++i) model.sent(5000);
    now += 3ms;
    for (int i = 0; i < 30; ++i) model.acknowledged(5000, false, now + i * 30us);
    now += 1ms;
  }
  EXPECT_LE(model.bottleneckRate(), 55e6);
}

struct ProbeCase {
  const char* name;
  Clock::duration roundTrip;
  double largestGain;
};

class RateModelProbes : public testing::TestWithParam<ProbeCase> {};

// Above the rate by a quarter on a short path; on a long one by no more than
// about 64 KiB of data per round, which a peer's socket can still hold.
TEST_P(RateModelProbes, AboveTheRateByAtMostWhatTheBottleneckCanQueue) {
  const ProbeCase& c = GetParam();
  auto now = Clock::now();
  RateModel model(now);
  model.roundTrip(c.roundTrip, now);
  now = deliver(model, now, 25e6, 3s);
  double highest = 0;
  for (int step = 0; step < 200; ++step) {
    now = deliver(model, now, 25e6, c.roundTrip / 10);
    highest = std::max(highest, model.pacingRate());
  }
  EXPECT_NEAR(highest / model.bottleneckRate(), c.largestGain, 0.02);
}

INSTANTIATE_TEST_SUITE_P(Cases, RateModelProbes,
                         testing::Values(ProbeCase{"ShortPath", 1ms, 1.25},
                                         ProbeCase{"LongPath", 40ms, 1 + 65536 / (25e6 * 0.040)}),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

TEST(RateModel, FollowsTheBottleneckDown) {
  auto now = Clock::now();
  RateModel model(now);
  model.roundTrip(2ms, now);
  now = deliver(model, now, 80e6, 200ms);
  now = deliver(model, now, 20e6, 200ms);
  EXPECT_NEAR(model.bottleneckRate(), 20e6, 3e6);
}

struct KeepCase {
  const char* name;
  Clock::duration idle;
  double laterRate;
  bool laterAppLimited;
};

class RateModelKeeps : public testing::TestWithParam<KeepCase> {};

// Neither a sender with little to send nor a pause says the path got slower.
TEST_P(RateModelKeeps, TheEstimateThroughQuietTimes) {
  const KeepCase& c = GetParam();
  auto now = Clock::now();
  RateModel model(now);
  model.roundTrip(1ms, now);
  now = deliver(model, now, 50e6, 200ms);
  const double learned = model.bottleneckRate();
  now += c.idle;
  deliver(model, now, c.laterRate, 200ms, c.laterAppLimited);
  EXPECT_GE(model.bottleneckRate(), 0.9 * learned);
}

INSTANTIATE_TEST_SUITE_P(Cases, RateModelKeeps,
                         testing::Values(KeepCase{"AppLimited", 0s, 1e6, true}, KeepCase{"AfterPause", 3s, 50e6, false},
                                         KeepCase{"PauseThenAppLimited", 1s, 5e5, true}),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// A transfer after a pause begins slower than start-up's last rounds went:
// that is the new transfer's own ramp, not the path's plateau.
TEST(RateModel, StartUpLooksForThePlateauAfreshAfterAPause) {
  auto now = Clock::now();
  RateModel model(now);
  model.roundTrip(40ms, now);
  now = deliver(model, now, 5e6, 80ms);  // two rounds, the second without growth
  now += 1s;
  deliver(model, now, 2e6, 125ms);  // the gap, then three slow rounds
  EXPECT_TRUE(model.inStartup());
}

TEST(RateModel, AFirstSmallAcknowledgementLongAfterStartDoesNotStall) {
  auto now = Clock::now();
  RateModel model(now);
  now += 5s;  // the network was open long before the first connection
  model.acknowledged(20, false, now);
  model.roundTrip(1ms, now);
  model.acknowledged(1400, false, now + 1ms);
  EXPECT_GE(model.pacingRate(), 1e6);
}

TEST(RateModel, WindowIsTwiceTheBandwidthDelayProductOnceMeasured) {
  auto now = Clock::now();
  RateModel model(now);
  EXPECT_FALSE(model.congestionWindow());
  model.roundTrip(40ms, now);
  now = deliver(model, now, 25e6, 2s);
  ASSERT_TRUE(model.congestionWindow());
  EXPECT_NEAR(static_cast<double>(*model.congestionWindow()), 2 * 25e6 * 0.040, 0.15 * 2 * 25e6 * 0.040);

  RateModel slow(now);
  slow.roundTrip(100us, now);
  deliver(slow, now, 1e6, 100ms);
  EXPECT_GE(*slow.congestionWindow(), 64u * 1024);  // never fewer than a few dozen segments
}

TEST(RateModel, LowestRoundTripExpires) {
  auto now = Clock::now();
  RateModel model(now);
  model.roundTrip(1ms, now);
  model.roundTrip(30ms, now + 1s);
  EXPECT_EQ(*model.minRoundTrip(), Clock::duration(1ms));
  model.roundTrip(30ms, now + 11s);
  EXPECT_EQ(*model.minRoundTrip(), Clock::duration(30ms));
}

}  // namespace
}  // namespace vorn::netstack
