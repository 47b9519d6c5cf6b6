#pragma once
// The checks of a tunnel's configuration, in their fixed order, and what
// they collect for the start: addresses, prefixes and the engine's text.
#include "base/error.hpp"
#include "base/ip.hpp"
#include "relay/config.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::relay {

// A peer whose endpoint names a host rather than an address.
struct NamedEndpoint {
  std::string publicKey;  // 64 hex digits, as the engine configuration writes it
  std::string endpoint;   // as configured, trimmed: "name:port"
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

Result<std::string> decodeKey(std::string_view text, std::string_view label);
std::optional<IpAddress> parseAddress(std::string_view entry);

}  // namespace vorn::relay
