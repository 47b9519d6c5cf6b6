#pragma once
// The relay's clock, replaceable so that tests can move time by hand.
#include <chrono>

namespace vorn::relay {

// Monotonic time as nanoseconds from an arbitrary start.
class TimeSource {
 public:
  virtual ~TimeSource() = default;
  virtual std::chrono::nanoseconds now() const = 0;
};

// The steady clock, which neither jumps nor runs back when the system's
// date is set.
const TimeSource& steadyTime();

// The source's time as a point on the steady clock, the kind deadlines use.
inline std::chrono::steady_clock::time_point timePointOf(const TimeSource& time) {
  return std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(time.now()));
}

}  // namespace vorn::relay
