/*
 * Supplies the real head timer: steadyHeadTimers returns a factory that binds one steady timer to
 * each connection's executor, and arm runs the callback only if the wait ends without error.
 */
#include "http/head_timer.hpp"

#include <boost/asio/steady_timer.hpp>

namespace vorn::http {
namespace {

class SteadyHeadTimer final : public HeadTimer {
 public:
  explicit SteadyHeadTimer(boost::asio::any_io_executor executor) : timer_(std::move(executor)) {}

  void arm(std::chrono::nanoseconds after, std::function<void()> expire) override {
    timer_.expires_after(after);
    timer_.async_wait([expire = std::move(expire)](const boost::system::error_code& ec) {
      // Re-arming or disarming cancels the pending wait with an error, so a stale callback never
      // fires.
      if (!ec) expire();
    });
  }
  void disarm() override { timer_.cancel(); }

 private:
  boost::asio::steady_timer timer_;
};

}  // namespace

HeadTimers steadyHeadTimers() {
  return [](boost::asio::any_io_executor executor) { return std::make_unique<SteadyHeadTimer>(std::move(executor)); };
}

}  // namespace vorn::http
