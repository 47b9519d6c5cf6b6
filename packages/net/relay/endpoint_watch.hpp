#pragma once
// Following peers whose endpoint was configured as a host name: when a
// peer's handshakes go unanswered for a while, the name is looked up again,
// and if it now gives another address the peer is moved there. This is what
// keeps a peer behind a dynamic-DNS name reachable after its address changes.
#include "relay/tunnel.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vorn::wireguard {
class Device;
}

namespace vorn::relay {

// When to look a name up again, fed with the engine's handshake retries.
class ReResolvePolicy {
 public:
  using Clock = std::chrono::steady_clock;
  struct Limits {
    // Unanswered this long first (three retries), so that a datagram or two
    // lost on the way never costs a lookup.
    Clock::duration unanswered = std::chrono::seconds(15);
    // Then at most one lookup this often while the silence lasts.
    Clock::duration spacing = std::chrono::seconds(30);
  };

  ReResolvePolicy() = default;
  explicit ReResolvePolicy(Limits limits) : limits_(limits) {}

  // A retry at `now` of initiations unanswered since `since`: true when a
  // lookup should start now. Never while one is still running.
  bool onRetry(Clock::time_point now, Clock::time_point since);
  // The lookup that the last true started has answered or failed.
  void lookupDone() { running_ = false; }

 private:
  Limits limits_;
  std::optional<Clock::time_point> lastStart_;
  bool running_ = false;
};

class EndpointWatch : public std::enable_shared_from_this<EndpointWatch> {
 public:
  EndpointWatch(boost::asio::any_io_executor tunnelExecutor, std::shared_ptr<wireguard::Device> dev,
                std::vector<NamedEndpoint> named, ReResolvePolicy::Limits limits = {});
  ~EndpointWatch();
  EndpointWatch(const EndpointWatch&) = delete;
  EndpointWatch& operator=(const EndpointWatch&) = delete;

  // Starts listening to the device's unanswered handshakes.
  void start();
  // From now on no answer reaches the device. A lookup still running (a
  // system lookup cannot be cancelled) finishes on its own thread and its
  // answer is dropped.
  void stop();

 private:
  struct Watched {
    NamedEndpoint named;
    ReResolvePolicy policy;
  };
  // Guards the hand-over from a lookup's thread to the tunnel's executor.
  struct Gate {
    std::mutex mutex;
    bool stopped = false;
  };

  void onUnanswered(const std::array<std::uint8_t, 32>& publicKey, std::chrono::steady_clock::time_point since,
                    const std::optional<boost::asio::ip::udp::endpoint>& current);
  void lookUp(std::size_t index, std::string current);
  void apply(std::size_t index, const std::string& current, const Result<std::string>& resolved);

  boost::asio::any_io_executor executor_;
  std::shared_ptr<wireguard::Device> dev_;
  std::vector<Watched> watched_;  // touched on the tunnel's executor only
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

}  // namespace vorn::relay
