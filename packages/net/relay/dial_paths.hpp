#pragma once
// The ways out that the split dialler chooses between: the tunnel's network,
// the host's sockets and the host's resolver. The dialler decides which to
// take and by when; the paths only do it, so a test can script them.
#include "base/conn.hpp"
#include "base/error.hpp"
#include "base/ip.hpp"
#include "relay/host_lookup.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vorn::relay {

class Tunnel;

class DialPaths {
 public:
  virtual ~DialPaths() = default;
  // Whether connections to the address go through the tunnel.
  virtual bool InTunnel(const IpAddress& address) const = 0;
  // The tunnel's DNS servers' answer; empty when there are none or they
  // know nothing of the name.
  virtual boost::asio::awaitable<std::vector<IpAddress>> LookupInTunnel(std::string name, Deadline deadline) = 0;
  // The host's resolver; nullopt when the deadline passed first.
  virtual boost::asio::awaitable<std::optional<Result<std::vector<IpAddress>>>> LookupOnHost(std::string name,
                                                                                            Deadline deadline) = 0;
  // `onConnected` runs once the connection is established, on whichever
  // thread saw that, before this completes.
  virtual boost::asio::awaitable<Result<Conn>> DialInTunnel(IpAddress address, std::uint16_t port, Deadline deadline,
                                                            std::function<void()> onConnected) = 0;
  virtual boost::asio::awaitable<Result<Conn>> DialDirect(IpAddress address, std::uint16_t port,
                                                          Deadline deadline) = 0;
};

// The real paths: the tunnel's network and prefixes, the host's sockets, and
// `lookup` on a worker thread for the host's resolver.
std::shared_ptr<DialPaths> realDialPaths(std::shared_ptr<Tunnel> tunnel, HostLookup lookup = systemHostLookup);

}  // namespace vorn::relay
