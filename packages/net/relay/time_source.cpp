/*
 * Supplies the default TimeSource, one static instance whose now() is the steady clock's time
 * since its epoch.
 */
#include "relay/time_source.hpp"

namespace vorn::relay {

namespace {

class SteadyTime final : public TimeSource {
 public:
  std::chrono::nanoseconds now() const override { return std::chrono::steady_clock::now().time_since_epoch(); }
};

}  // namespace

const TimeSource& steadyTime() {
  static const SteadyTime time;
  return time;
}

}  // namespace vorn::relay
