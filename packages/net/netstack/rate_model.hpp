#pragma once
// How fast the network may send into the tunnel and how much it may keep in
// flight, from what the acknowledgements show: the bottleneck's rate (the
// highest delivery rate of recent rounds) and the path's round trip (the
// lowest recent sample). The sending rate ramps up quickly, then cycles
// gently around the bottleneck's rate; packet loss does not lower it.
//
// Why not lwIP's own control: it lets the window grow until the path drops
// packets and then halves it. A tunnel peer whose UDP socket holds only a few
// dozen datagrams drops bursts long before a path with tens of milliseconds
// of delay is full, so loss-driven halving keeps the window far below the
// path's capacity. Pacing at the measured rate keeps bursts small instead.
#include "netstack/clock.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>

namespace vorn::netstack {

class RateModel {
 public:
  using Clock = netstack::Clock;

  explicit RateModel(Clock::time_point now);

  // Bytes newly acknowledged by the peer. appLimited: the sender had nothing
  // more to send, so the rate seen says nothing about the path.
  void acknowledged(std::size_t bytes, bool appLimited, Clock::time_point now);
  // TCP payload bytes that left the pacer. A round's delivery rate is never
  // taken above the rate of sending in it or in the round before (whose data
  // it mostly acknowledges): acknowledgements that arrive bunched together
  // would otherwise suggest a faster path than there is.
  void sent(std::size_t bytes) { roundSent_ += bytes; }
  // One round trip, from a packet leaving the pacer to its acknowledgement.
  void roundTrip(Clock::duration sample, Clock::time_point now);

  // Bytes per second the pacer may send now.
  double pacingRate() const;
  // Bytes a connection may keep unacknowledged; nothing until a round trip
  // has been measured.
  std::optional<std::size_t> congestionWindow() const;

  double bottleneckRate() const { return bottleneckRate_; }
  std::optional<Clock::duration> minRoundTrip() const { return minRoundTrip_; }
  bool inStartup() const { return phase_ == Phase::startup; }

 private:
  enum class Phase { startup, drain, probe };

  void endRound(Clock::time_point now);
  void advancePhase();
  Clock::duration roundLength() const;
  double probeGain() const;

  Phase phase_ = Phase::startup;
  // Delivery rate of each of the latest rounds that were not app-limited.
  std::array<double, 10> samples_{};
  std::size_t nextSample_ = 0;
  double bottleneckRate_;
  // Start-up ends once the rate stops growing by a quarter for three rounds.
  double plateauRate_ = 0;
  int roundsWithoutGrowth_ = 0;
  std::size_t cycleIndex_ = 0;

  Clock::time_point roundStart_;
  std::size_t roundBytes_ = 0;
  std::size_t roundSent_ = 0;
  double previousSendRate_ = 0;
  // Some acknowledgement in the round found the sender out of data: the
  // round's rate may describe the sender rather than the path.
  bool roundAppLimited_ = false;

  std::optional<Clock::duration> minRoundTrip_;
  Clock::time_point minRoundTripAt_;
};

}  // namespace vorn::netstack
