#pragma once
// The clock by which the tunnel network paces packets, times round trips and
// runs lwIP's timers: the steady clock. A build of the network made for
// tests and the stack fuzzer (VORN_NETSTACK_MANUAL_CLOCK) reads a clock that
// moves only when told, so that the same input makes the same run.
#include <boost/asio/basic_waitable_timer.hpp>

#include <atomic>
#include <chrono>

namespace vorn::netstack {

#ifdef VORN_NETSTACK_MANUAL_CLOCK
struct ManualClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<ManualClock>;
  static constexpr bool is_steady = true;

  static time_point now() noexcept { return time_point(duration(ticks.load(std::memory_order_relaxed))); }
  static void advance(duration step) noexcept { ticks.fetch_add(step.count(), std::memory_order_relaxed); }

  static inline std::atomic<rep> ticks{0};
};
// Asio's reactor sleeps until the earliest timer is due by the real clock
// before it looks at a timer's clock; this one may move at any moment, so
// the reactor is told to look every time it runs.
struct ManualWaitTraits {
  static ManualClock::duration to_wait_duration(const ManualClock::duration&) { return {}; }
  static ManualClock::duration to_wait_duration(const ManualClock::time_point&) { return {}; }
};
using Clock = ManualClock;
using Timer = boost::asio::basic_waitable_timer<Clock, ManualWaitTraits>;
#else
using Clock = std::chrono::steady_clock;
using Timer = boost::asio::basic_waitable_timer<Clock>;
#endif

}  // namespace vorn::netstack
