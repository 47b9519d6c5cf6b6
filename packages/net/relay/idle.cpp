#include "relay/idle.hpp"

namespace vorn::relay {

namespace {

constexpr std::int64_t defaultIdleSeconds = 900;
// Finer than any limit and any watch period, coarse enough that threads
// marking the clock for every piece they move seldom write its cache line.
constexpr std::int64_t markGranularity = std::chrono::nanoseconds(std::chrono::milliseconds(1)).count();

}  // namespace

ActivityClock::ActivityClock(const TimeSource& time) : time_(time), last_(time.now().count()) {}

void ActivityClock::touch() {
  const std::int64_t now = time_.now().count();
  if (now - last_.load(std::memory_order_relaxed) >= markGranularity) last_.store(now, std::memory_order_relaxed);
}

std::chrono::nanoseconds ActivityClock::idle() const {
  return time_.now() - std::chrono::nanoseconds(last_.load(std::memory_order_relaxed));
}

std::chrono::nanoseconds idleLimitOf(std::int64_t idleSeconds) {
  if (idleSeconds < 1) idleSeconds = defaultIdleSeconds;
  constexpr auto longest = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds::max());
  if (idleSeconds > longest.count()) return std::chrono::nanoseconds::max();
  return std::chrono::seconds(idleSeconds);
}

IdleWatch::IdleWatch(const ActivityClock& activity, std::chrono::nanoseconds limit, std::chrono::nanoseconds period)
    : activity_(activity), limit_(limit), period_(period) {}

IdleWatch::Step IdleWatch::tick() {
  const auto idle = activity_.idle();
  if (idle >= limit_) return Step::Close;
  // Once per quiet spell, since a quiet relay frees nothing more.
  const bool quiet = idle >= period_;
  const bool trim = quiet && !trimmed_;
  trimmed_ = quiet;
  return trim ? Step::Trim : Step::Wait;
}

}  // namespace vorn::relay
