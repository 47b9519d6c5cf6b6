#pragma once
// The clock on a request head: the server loop arms one per connection while
// a head arrives, and it closes the connection if the head is late. The real
// one is a steady timer; a test's fires when its manual clock says.
#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <functional>
#include <memory>

namespace vorn::http {

class HeadTimer {
 public:
  virtual ~HeadTimer() = default;
  // Runs `expire` on the timer's executor once `after` has passed, unless
  // disarmed (or armed again) first. Called on that executor.
  virtual void arm(std::chrono::nanoseconds after, std::function<void()> expire) = 0;
  virtual void disarm() = 0;
};

// Makes a connection's timer, bound to the connection's executor.
using HeadTimers = std::function<std::unique_ptr<HeadTimer>(boost::asio::any_io_executor)>;

HeadTimers steadyHeadTimers();

}  // namespace vorn::http
