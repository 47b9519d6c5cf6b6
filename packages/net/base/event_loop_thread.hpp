#pragma once
// An io_context run by one thread of its own, e.g. the tunnel executor.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <thread>

namespace vorn {

class EventLoopThread {
 public:
  EventLoopThread() : work_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  ~EventLoopThread() { stop(); }
  EventLoopThread(const EventLoopThread&) = delete;
  EventLoopThread& operator=(const EventLoopThread&) = delete;

  boost::asio::io_context::executor_type executor() { return io_.get_executor(); }
  bool runningInThisThread() const { return std::this_thread::get_id() == thread_.get_id(); }

  // Stops the loop and joins its thread. Must not run on that thread.
  void stop() {
    work_.reset();
    if (thread_.joinable()) {
      io_.stop();
      thread_.join();
    }
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

}  // namespace vorn
