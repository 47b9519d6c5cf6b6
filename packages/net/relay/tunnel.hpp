#pragma once
// The WireGuard tunnel: checking the configuration, bringing the device up,
// and answering questions about it.
#include "base/error.hpp"
#include "base/event_loop_thread.hpp"
#include "base/ip.hpp"
#include "relay/config.hpp"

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

// A peer whose endpoint names a host rather than an address.
struct NamedEndpoint {
  std::string publicKey;  // 64 hex digits, as the engine configuration writes it
  std::string endpoint;   // as configured, trimmed: "name:port"
};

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

// What the checks collect before anything is created.
struct TunnelPlan {
  std::vector<IpAddress> localAddresses;
  std::vector<IpAddress> dnsServers;
  int mtu = 0;
  std::vector<Prefix> allowed;
  std::vector<NamedEndpoint> namedEndpoints;
  std::string engineConfig;  // holds keys: wipe when done

  TunnelPlan() = default;
  TunnelPlan(const TunnelPlan&) = delete;
  TunnelPlan& operator=(const TunnelPlan&) = delete;
  TunnelPlan(TunnelPlan&&) = default;
  TunnelPlan& operator=(TunnelPlan&&) = default;
  ~TunnelPlan();
};

// Every configuration check in its fixed order, and the engine configuration
// text. Asks the host's resolver for endpoints; creates nothing.
Result<TunnelPlan> planTunnel(const Config& config);

Result<std::shared_ptr<Tunnel>> StartTunnel(Config config);

Result<std::string> decodeKey(std::string_view text, std::string_view label);
std::optional<IpAddress> parseAddress(std::string_view entry);
Result<std::string> resolveEndpoint(std::string_view endpoint);

// Splits "host:port" (IPv6 host in brackets) as network addresses are split.
Result<std::pair<std::string, std::string>> splitHostPort(std::string_view address);

}  // namespace vorn::relay
