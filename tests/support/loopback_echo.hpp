#pragma once
// A TCP service on 127.0.0.1 that echoes what it reads and ends its sending
// direction after the client's end-of-stream: a destination outside any tunnel.
#include <thread>

namespace vorn::testing {

class LoopbackEcho {
 public:
  LoopbackEcho();
  ~LoopbackEcho();
  LoopbackEcho(const LoopbackEcho&) = delete;
  LoopbackEcho& operator=(const LoopbackEcho&) = delete;

  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace vorn::testing
