#pragma once
// A timer whose deadline can be pushed back on every packet cheaply: moving
// the deadline later only records it, and the underlying wait re-arms itself
// when it wakes early. Runs on the tunnel executor.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace vorn::wireguard {

class LazyTimer {
 public:
  using Clock = std::chrono::steady_clock;

  LazyTimer(boost::asio::any_io_executor executor, std::function<void()> onExpiry);
  ~LazyTimer();
  LazyTimer(const LazyTimer&) = delete;
  LazyTimer& operator=(const LazyTimer&) = delete;

  void arm(Clock::duration after);
  void stop();
  bool pending() const;

 private:
  struct Core {
    explicit Core(boost::asio::any_io_executor executor) : timer(std::move(executor)) {}
    boost::asio::steady_timer timer;
    std::optional<Clock::time_point> deadline;
    std::optional<Clock::time_point> waitingUntil;
    std::function<void()> onExpiry;  // cleared when the owner goes away
  };
  static void wait(const std::shared_ptr<Core>& core, Clock::time_point until);
  static void wake(const std::shared_ptr<Core>& core);

  std::shared_ptr<Core> core_;
};

}  // namespace vorn::wireguard
