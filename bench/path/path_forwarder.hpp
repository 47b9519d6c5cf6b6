#pragma once
// An emulated path between one UDP sender and a target: it listens on one
// address, sends what it hears on to the target after the "up" shape, and
// sends the target's replies back to the latest sender after the "down"
// shape. One thread per direction; stopping joins them.
#include "delay_line.hpp"

#include <ctime>
#include <memory>
#include <string>
#include <thread>

#include "base/error.hpp"

namespace vorn::bench {

struct PathShape {
  DelayShape up;    // toward the target
  DelayShape down;  // toward the sender
  std::size_t slots = 16384;  // datagrams each direction can hold
};

class PathForwarder {
 public:
  // `listen` and `target` are "host:port" with a numeric host ("[v6]:port"
  // too); port 0 in `listen` picks one.
  static Result<std::unique_ptr<PathForwarder>> start(const std::string& listen, const std::string& target,
                                                      const PathShape& shape);
  ~PathForwarder();
  PathForwarder(const PathForwarder&) = delete;
  PathForwarder& operator=(const PathForwarder&) = delete;

  unsigned port() const { return port_; }

  struct DirectionStats {
    DelayLineCounts counts;
    double cpuSeconds = 0;  // of the direction's thread
  };
  DirectionStats up() const;
  DirectionStats down() const;

 private:
  PathForwarder(int front, int back, unsigned port, const sockaddr_storage& target, socklen_t targetLength,
                const PathShape& shape);
  static DirectionStats statsOf(const DelayLine& line, clockid_t clock);

  int front_;  // faces the sender
  int back_;   // faces the target
  unsigned port_;
  Destination toTarget_;
  Destination toSender_;
  DelayLine upward_;
  DelayLine downward_;
  std::atomic<bool> stop_{false};
  std::thread upThread_;
  std::thread downThread_;
  clockid_t upClock_{};
  clockid_t downClock_{};
};

}  // namespace vorn::bench
