#include "netstack/rate_model.hpp"

#include <algorithm>

namespace vorn::netstack {
namespace {

using namespace std::chrono_literals;

// Start-up doubles what is delivered each round (2 / ln 2 is the least gain
// that does); draining divides by the same to empty the queue it built.
constexpr double startupGain = 2.89;
constexpr double drainGain = 1 / startupGain;
// Around the bottleneck's rate: one round above to find more room, one round
// as far below to drain what that queued, then six at the rate.
constexpr std::size_t probeRounds = 8;
constexpr double largestProbeStep = 0.25;
// A round above the rate queues the excess at the bottleneck. On a long path
// a quarter of a round's data is far more than a tunnel peer's socket holds
// (hundreds of datagrams at 40 ms), and the whole excess would be lost; so
// the step is smaller there, to queue at most this much.
constexpr double probeExcess = 64 * 1024;
// The window is twice the bandwidth-delay product, so acknowledgements that
// arrive in clumps do not leave the pacer idle. On a path of a fraction of a
// millisecond the round trip under load is several times the lowest one,
// hence a floor; it stays below what a tunnel peer's default UDP socket
// buffer holds (~90 datagrams), so even a stalled peer cannot overflow.
constexpr double windowGain = 2;
constexpr std::size_t minimumWindow = 128 * 1024;
// Before the first measurement: 100 Mbit/s, which start-up leaves behind
// within a few rounds.
constexpr double initialRate = 12.5e6;
// Never slower than this: a stray low estimate must not hold packets (and the
// acknowledgements queued behind them) for seconds.
constexpr double lowestRate = 1e6;
// Rounds are at least this long, so that a sample spans many acknowledgements
// even on a path with a sub-millisecond round trip.
constexpr auto shortestRound = 2ms;
constexpr auto roundBeforeFirstRoundTrip = 10ms;
// A lowest round trip older than this is replaced: the path may have changed.
constexpr auto roundTripLifetime = 10s;
// A round this many times its length saw the sender idle (or stalled): its
// rate would describe the gap, not the path, so it restarts unmeasured.
constexpr int idleRounds = 4;
constexpr double growthToStayInStartup = 1.25;
constexpr int roundsWithoutGrowthToLeaveStartup = 3;

}  // namespace

RateModel::RateModel(Clock::time_point now) : bottleneckRate_(initialRate), roundStart_(now) {}

void RateModel::acknowledged(std::size_t bytes, bool appLimited, Clock::time_point now) {
  if (now - roundStart_ > idleRounds * roundLength()) {
    roundStart_ = now;
    roundBytes_ = 0;
    roundSent_ = 0;
    roundAppLimited_ = false;
    // Start-up's search for the plateau begins again: the rounds before the
    // gap, and the first slow ones of a new transfer, say nothing of it.
    plateauRate_ = 0;
    roundsWithoutGrowth_ = 0;
    return;
  }
  roundBytes_ += bytes;
  roundAppLimited_ = roundAppLimited_ || appLimited;
  if (now - roundStart_ >= roundLength()) endRound(now);
}

void RateModel::roundTrip(Clock::duration sample, Clock::time_point now) {
  if (!minRoundTrip_ || sample <= *minRoundTrip_ || now - minRoundTripAt_ > roundTripLifetime) {
    minRoundTrip_ = sample;
    minRoundTripAt_ = now;
  }
}

RateModel::Clock::duration RateModel::roundLength() const {
  if (!minRoundTrip_) return roundBeforeFirstRoundTrip;
  return std::max<Clock::duration>(*minRoundTrip_, shortestRound);
}

void RateModel::endRound(Clock::time_point now) {
  const double seconds = std::chrono::duration<double>(now - roundStart_).count();
  const double sendRate = seconds > 0 ? static_cast<double>(roundSent_) / seconds : 0;
  if (!roundAppLimited_ && seconds > 0) {
    samples_[nextSample_] = std::min(static_cast<double>(roundBytes_) / seconds, std::max(sendRate, previousSendRate_));
    nextSample_ = (nextSample_ + 1) % samples_.size();
    bottleneckRate_ = *std::ranges::max_element(samples_);
    advancePhase();
  }
  previousSendRate_ = sendRate;
  roundStart_ = now;
  roundBytes_ = 0;
  roundSent_ = 0;
  roundAppLimited_ = false;
}

void RateModel::advancePhase() {
  switch (phase_) {
    case Phase::startup:
      if (bottleneckRate_ >= plateauRate_ * growthToStayInStartup) {
        plateauRate_ = bottleneckRate_;
        roundsWithoutGrowth_ = 0;
      } else if (++roundsWithoutGrowth_ >= roundsWithoutGrowthToLeaveStartup) {
        phase_ = Phase::drain;
      }
      break;
    case Phase::drain:
      phase_ = Phase::probe;
      cycleIndex_ = 2;  // a round at the rate first, so the drained queue stays empty
      break;
    case Phase::probe:
      cycleIndex_ = (cycleIndex_ + 1) % probeRounds;
      break;
  }
}

double RateModel::probeGain() const {
  double step = largestProbeStep;
  if (minRoundTrip_) {
    const double product = bottleneckRate_ * std::chrono::duration<double>(*minRoundTrip_).count();
    if (product > 0) step = std::min(step, probeExcess / product);
  }
  if (cycleIndex_ == 0) return 1 + step;
  if (cycleIndex_ == 1) return 1 - step;
  return 1;
}

double RateModel::pacingRate() const {
  double gain = probeGain();
  if (phase_ == Phase::startup) gain = startupGain;
  if (phase_ == Phase::drain) gain = drainGain;
  return std::max(lowestRate, gain * bottleneckRate_);
}

std::optional<std::size_t> RateModel::congestionWindow() const {
  if (!minRoundTrip_) return std::nullopt;
  const double gain = phase_ == Phase::startup ? startupGain : windowGain;
  const double product = bottleneckRate_ * std::chrono::duration<double>(*minRoundTrip_).count();
  return std::max(minimumWindow, static_cast<std::size_t>(gain * product));
}

}  // namespace vorn::netstack
