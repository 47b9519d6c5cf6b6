#pragma once
// A clock for the relay's time rules that moves only when a test says so.
#include "relay/time_source.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>

namespace vorn::testing {

// Starts at the steady clock's present, so that deadlines read from it also
// mean something to the real timers underneath.
class ManualTime final : public relay::TimeSource {
 public:
  std::chrono::nanoseconds now() const override { return std::chrono::nanoseconds(now_.load()); }
  void advance(std::chrono::nanoseconds by) { now_ += by.count(); }
  void set(std::chrono::nanoseconds at) { now_ = at.count(); }

 private:
  std::atomic<std::int64_t> now_{std::chrono::steady_clock::now().time_since_epoch().count()};
};

}  // namespace vorn::testing
