#pragma once
// A running relay: start, idle watch, close.
#include "base/error.hpp"
#include "http/io_pool.hpp"
#include "http/server_loop.hpp"
#include "relay/config.hpp"
#include "relay/proxy.hpp"
#include "relay/tunnel.hpp"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace vorn::relay {

// Closed once, never sent on; everyone waiting wakes when it closes.
class DoneSignal {
 public:
  void close();
  bool closed() const;
  // True when closed before the deadline.
  bool waitUntil(std::chrono::steady_clock::time_point deadline) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool closed_ = false;
};

// How the idle watch waits for its next tick: on the steady clock for the
// relay; a test's moves its manual clock instead.
class TickWait {
 public:
  virtual ~TickWait() = default;
  // Waits until `at` on the relay's clock, or until `done` closes; true when
  // it closed.
  virtual bool waitUntil(const DoneSignal& done, std::chrono::nanoseconds at) = 0;
};

// Waits on the steady clock, the time steadyTime() gives.
TickWait& steadyTickWait();

using TunnelStarter = std::function<Result<std::shared_ptr<Tunnel>>(Config)>;

class Running {
 public:
  // `time` is the proxy's and the dialler's clock.
  static Result<std::unique_ptr<Running>> Start(Config config, TunnelStarter startTunnel = StartTunnel,
                                                const TimeSource& time = steadyTime());
  ~Running();

  // Holds the caller until the relay has closed; closes it itself once the
  // proxy has been idle for `idleLimit`, checking every five seconds of the
  // relay's clock; `wait` waits for each check.
  void WaitIdle(std::chrono::nanoseconds idleLimit, TickWait& wait = steadyTickWait());
  // Ends the relay; the body runs once, later callers wait for it.
  void Close();
  const DoneSignal& Done() const { return done_; }

  std::shared_ptr<relay::Tunnel> Tunnel;
  std::shared_ptr<relay::Proxy> Proxy;
  std::int64_t Port = 0;

 private:
  Running() = default;

  const TimeSource* time_ = nullptr;
  std::unique_ptr<http::IoPool> io_;
  std::shared_ptr<http::ServerLoop> http_;
  DoneSignal done_;
  std::once_flag once_;
};

}  // namespace vorn::relay
