// A receiver whose window is still small holds each round to one window,
// which says nothing of the path. Such rounds must not end the rate model's
// start-up, or the connection goes on at the receiver's first pace long after
// its window has opened. The peer is scripted (scripted_peer.hpp).
#include "scripted_peer.hpp"

#include <gtest/gtest.h>

#include <numeric>

namespace vorn::netstack::testing {
namespace {

using namespace std::chrono_literals;

// Moves time on in steps of 1 ms, so that the pacer wakes as often as it
// would and sends at its rate.
void run(ScriptedPeer& peer, Clock::duration duration) {
  for (auto done = Clock::duration::zero(); done < duration; done += 1ms) peer.advance(1ms);
}

TEST(ReceiverLimitedRounds, ASmallReceiverWindowDoesNotEndStartUp) {
  ScriptedPeer peer;
  ASSERT_TRUE(peer.connected());
  peer.write(64 << 20);
  // Round trips of 50 ms in which the receiver takes everything sent and
  // offers `window` (scaled by 128) again.
  auto rounds = [&](int count, std::uint16_t window) {
    for (int round = 0; round < count; ++round) {
      run(peer, 50ms);
      peer.deliverSack(peer.sentEnd(), {}, window);
    }
  };
  // Start-up finds a fast path...
  rounds(7, 0xffff);
  // ...then the receiver offers only 64 KiB for longer than the model keeps
  // a sample. Taken as the path's rate (1.3 MB/s), these rounds would end
  // start-up and leave the model at that rate.
  rounds(12, 512);
  // The window opens wide again. Still in start-up, at the rate it had
  // found, the connection sends megabytes a round trip once its buffer has
  // followed the window (one round); the model that took the receiver's
  // rounds for the path's sends under 100 KB (66 KB).
  rounds(2, 0xffff);
  peer.takeDataSizes();
  run(peer, 50ms);
  const auto sizes = peer.takeDataSizes();
  EXPECT_GT(std::accumulate(sizes.begin(), sizes.end(), std::size_t{0}), std::size_t{1} << 20);
}

}  // namespace
}  // namespace vorn::netstack::testing
