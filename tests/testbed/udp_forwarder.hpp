#pragma once
// A UDP forwarder that stands in for a lossy, slow path (the kernel here has
// no netem): it sits between our engine and the peer, holds each datagram for
// a set time and drops a chosen fraction at random, in each direction.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <thread>

#include "base/error.hpp"

namespace vorn::testbed {

class Namespace;

class UdpForwarder {
 public:
  // Listens on `listen` ("host:port", "[v6]:port"; port 0 picks one). Datagrams
  // from the client side go to `target`; replies go back to the latest client
  // address. lossRate in [0, 1]; 1 drops everything. Runs on a thread of its own.
  static Result<std::unique_ptr<UdpForwarder>> start(const std::string& target, std::chrono::milliseconds oneWayDelay,
                                                     double lossRate, const std::string& listen = "127.0.0.1:0");
  // As start, with both sockets in the network namespace `ns` (the thread
  // that moves the datagrams may live anywhere: a socket keeps its namespace).
  static Result<std::unique_ptr<UdpForwarder>> startIn(const Namespace& ns, const std::string& target,
                                                       std::chrono::milliseconds oneWayDelay, double lossRate,
                                                       const std::string& listen = "127.0.0.1:0");
  ~UdpForwarder();
  UdpForwarder(const UdpForwarder&) = delete;
  UdpForwarder& operator=(const UdpForwarder&) = delete;

  // Where our engine should send: "127.0.0.1:port".
  std::string address() const;

  // Take effect for datagrams received from now on.
  void setDelay(std::chrono::milliseconds oneWayDelay);
  void setLossRate(double lossRate);

  struct Counts {
    std::uint64_t forwarded = 0;
    std::uint64_t dropped = 0;
  };
  Counts towardTarget() const;
  Counts towardClient() const;
  // CPU time of the thread that moves the datagrams, so that a measurement
  // of the process around it can leave the forwarder out.
  double cpuSeconds() const;

 private:
  struct State;
  explicit UdpForwarder(std::unique_ptr<State> state);
  static Result<std::unique_ptr<State>> open(const std::string& target, std::chrono::milliseconds oneWayDelay,
                                             double lossRate, const std::string& listen);

  std::unique_ptr<State> state_;
  std::thread thread_;
  clockid_t cpuClock_{};
  bool hasCpuClock_ = false;
};

}  // namespace vorn::testbed
