#pragma once
// Idleness: when the proxy last moved anything, on a clock the wall clock's
// steps never reach, and the watch's judgement at each of its ticks.
#include "relay/time_source.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>

namespace vorn::relay {

// When the proxy last moved anything: one atomic, shared with the
// forwarder's origin connections, which mark it for every piece they carry.
class ActivityClock {
 public:
  explicit ActivityClock(const TimeSource& time = steadyTime());
  void touch();
  std::chrono::nanoseconds idle() const;

 private:
  const TimeSource& time_;
  std::atomic<std::int64_t> last_;  // nanoseconds of `time_` at the latest activity
};

// The idle limit a configuration asks for: the default for none (zero or
// less); seconds beyond what nanoseconds can count mean "never".
std::chrono::nanoseconds idleLimitOf(std::int64_t idleSeconds);

// What the watch does at one tick, every `period`.
class IdleWatch {
 public:
  enum class Step { Wait, Trim, Close };

  IdleWatch(const ActivityClock& activity, std::chrono::nanoseconds limit, std::chrono::nanoseconds period);
  // Close once the limit has passed; otherwise Trim at the first tick of a
  // quiet spell (a whole period with nothing moved), when the allocator may
  // give back what the load before freed.
  Step tick();

 private:
  const ActivityClock& activity_;
  std::chrono::nanoseconds limit_;
  std::chrono::nanoseconds period_;
  bool trimmed_ = false;
};

}  // namespace vorn::relay
