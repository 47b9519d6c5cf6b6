#pragma once
// The WireGuard tunnel: bringing the device up from a checked plan
// (tunnel_plan.hpp), and answering questions about it.
#include "base/error.hpp"
#include "base/event_loop_thread.hpp"
#include "base/ip.hpp"
#include "relay/config.hpp"
#include "relay/tunnel_plan.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vorn::wireguard {
class Device;
}
namespace vorn::netstack {
class Net;
}

namespace vorn::relay {

class EndpointWatch;

class Tunnel {
 public:
  Tunnel(std::unique_ptr<EventLoopThread> loop, std::shared_ptr<wireguard::Device> dev,
         std::shared_ptr<netstack::Net> net, std::vector<Prefix> allowed, std::vector<IpAddress> dns);
  ~Tunnel();

  // Unix seconds of the latest completed handshake of any peer; nullopt when
  // there was none or the engine cannot say. Asks the tunnel's thread and
  // answers on the caller's executor.
  boost::asio::awaitable<std::optional<std::int64_t>> Handshake() const;
  bool InTunnel(const IpAddress& address) const;
  bool HasDNS() const { return !dns_.empty(); }
  // Closes the device, which also ends the network; a second call does nothing.
  void Close();
  // Looks these peers' names up again when their handshakes go unanswered,
  // and moves each to the address its name gives now (endpoint_watch.hpp).
  void followEndpointNames(std::vector<NamedEndpoint> named);

  // The user-space network for lookups and connections through the tunnel.
  const std::shared_ptr<netstack::Net>& Net() const { return net_; }

 private:
  std::unique_ptr<EventLoopThread> loop_;
  std::shared_ptr<wireguard::Device> dev_;
  std::shared_ptr<netstack::Net> net_;
  std::vector<Prefix> allowed_;
  std::vector<IpAddress> dns_;
  std::shared_ptr<EndpointWatch> watch_;
};

// Checks the configuration (planTunnel), wipes its secrets, and brings the
// device and its network up.
Result<std::shared_ptr<Tunnel>> StartTunnel(Config config);

}  // namespace vorn::relay
