#pragma once
// A WireGuard device in user space: the engine over a virtual packet
// interface and the host's UDP sockets. It writes no log at all.
#include "base/error.hpp"
#include "base/packet_interface.hpp"
#include "wireguard/timing.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::wireguard {

class EngineRunner;

class Device {
 public:
  // Takes over the interface: its outbound packets go to the engine, and
  // decrypted packets are delivered to it. The sockets open with Up().
  Device(boost::asio::any_io_executor tunnelExecutor, std::shared_ptr<vorn::PacketInterface> iface,
         Timing timing = {});
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Opens UDP sockets for IPv4 and IPv6 on one port that the system chooses
  // (or the configured listen_port).
  vorn::Result<void> Up();
  // Applies key=value lines of the cross-platform configuration text.
  vorn::Result<void> IpcSet(std::string_view text);
  // The configuration dump, ending with "errno=0". It holds the keys: for
  // tests and tools, never for a status display.
  vorn::Result<std::string> IpcGet();
  // Unix seconds of the latest completed handshake of any peer; nullopt when
  // there was none or the device is closed. The tunnel's thread is asked
  // without blocking the caller's: the answer arrives on its executor.
  boost::asio::awaitable<std::optional<std::int64_t>> LatestHandshake();
  // Stops everything, closes the interface and the sockets, removes all peers
  // and wipes all keys. A second call does nothing.
  void Close();

  // Called on the tunnel's thread at each handshake retry while a peer's
  // initiations go unanswered: the peer's public key, the time of the first
  // unanswered one, and where they are sent. It must not block that thread.
  using UnansweredHandshake =
      std::function<void(const std::array<std::uint8_t, 32>& publicKey, std::chrono::steady_clock::time_point since,
                         const std::optional<boost::asio::ip::udp::endpoint>& endpoint)>;
  void OnUnansweredHandshake(UnansweredHandshake hook);

 private:
  template <class F>
  auto runOnTunnel(F work) -> decltype(work());

  boost::asio::any_io_executor executor_;
  std::shared_ptr<EngineRunner> engine_;
  std::mutex closeMutex_;
  bool closed_ = false;  // guarded by closeMutex_
};

}  // namespace vorn::wireguard
