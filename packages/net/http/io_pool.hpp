#pragma once
// A few single-threaded io_contexts, one thread each. The server hands each
// accepted connection to one of them, which keeps it for its whole life, so
// a request's work never hands over between threads.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <thread>
#include <vector>

namespace vorn::http {

class IoPool {
 public:
  explicit IoPool(unsigned size);
  ~IoPool();  // stops, joins, then destroys the contexts
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  boost::asio::io_context& first() { return *contexts_.front(); }
  // One executor of each context, in order: where the server places connections.
  std::vector<boost::asio::any_io_executor> executors();
  // Starts one thread per context.
  void run();
  // Stops the contexts and joins their threads; the contexts stay, so objects
  // bound to them can still be destroyed safely. Idempotent.
  void stop();

 private:
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

}  // namespace vorn::http
