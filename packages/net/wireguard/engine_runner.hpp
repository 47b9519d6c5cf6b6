#pragma once
// The engine wired to the host: the UDP sockets, the real clocks and one
// timer on the tunnel executor, which wakes the engine at the deadline it
// reports. Every member runs on that executor; Device is the only way in
// from other threads.
#include "base/error.hpp"
#include "base/packet_interface.hpp"
#include "wireguard/engine.hpp"
#include "wireguard/timing.hpp"
#include "wireguard/udp_bind.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::wireguard {

class EngineRunner : public std::enable_shared_from_this<EngineRunner> {
 public:
  EngineRunner(boost::asio::any_io_executor executor, std::shared_ptr<vorn::PacketInterface> iface, Timing timing);
  ~EngineRunner();
  EngineRunner(const EngineRunner&) = delete;
  EngineRunner& operator=(const EngineRunner&) = delete;

  // Takes the interface's outbound packets; once, after construction.
  void attach();
  vorn::Result<void> up();
  vorn::Result<void> ipcSet(std::string_view text);
  vorn::Result<std::string> ipcGet() const { return engine_.ipcGet(); }
  std::optional<std::chrono::system_clock::time_point> latestHandshake() const { return engine_.latestHandshake(); }
  void onUnansweredHandshake(Engine::UnansweredHook hook) { engine_.onUnansweredHandshake(std::move(hook)); }
  void close();

 private:
  static Now now() { return {std::chrono::steady_clock::now(), std::chrono::system_clock::now()}; }
  // After each event: wakes the engine at its next deadline, and has the
  // handshakes it queued handled on a later turn of the executor.
  void followUp();
  void wait(Clock::time_point until);
  void drain();

  boost::asio::any_io_executor executor_;
  std::shared_ptr<vorn::PacketInterface> iface_;
  UdpBind bind_;
  Engine engine_;
  boost::asio::steady_timer timer_;
  // The deadline the timer waits for; a later one reported meanwhile is
  // found when the engine wakes.
  std::optional<Clock::time_point> waitingUntil_;
  bool drainPosted_ = false;
  bool closed_ = false;
};

}  // namespace vorn::wireguard
