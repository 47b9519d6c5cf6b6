#pragma once
// Our user-space network behind our WireGuard engine, facing the reference
// peer (wireguard-go with the Linux TCP/IP stack behind it), optionally
// through the delaying, lossy UDP forwarder.
#include "base/event_loop_thread.hpp"
#include "netstack/net.hpp"
#include "testbed/testbed.hpp"
#include "wireguard/device.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <memory>
#include <optional>

namespace vorn::netstack::testing {

struct TunnelOptions {
  bool ourIpv4 = true;
  bool ourIpv6 = true;
  // When set, our engine reaches the peer through a UdpForwarder.
  std::optional<std::chrono::milliseconds> oneWayDelay;
  double lossRate = 0;
  // The peer's inner address as DNS server (IPv6 when we have no IPv4).
  bool peerDnsServer = false;
  // An address inside the tunnel that never answers (see silentAddressV4).
  bool useSilentDnsServer = false;
};

class Tunnel {
 public:
  static Result<std::unique_ptr<Tunnel>> start(TunnelOptions options = {});
  ~Tunnel();

  Net& net() { return *net_; }
  const std::shared_ptr<Net>& netPointer() { return net_; }
  testbed::Peer& peer() { return *peer_; }
  // The forwarder in front of our engine, when the options asked for one.
  const testbed::UdpForwarder* forwarder() const { return forwarder_.get(); }
  // Where the tests' coroutines run: a loop of their own, as the proxy's.
  boost::asio::any_io_executor client() { return clientLoop_.executor(); }
  IpAddress peerV4() const;
  IpAddress peerV6() const;
  // Inside the peer's prefixes, routed nowhere by the peer: packets vanish.
  IpAddress silentV4() const;
  IpAddress silentV6() const;

  // Closes the engine and lets go of the network; the event loops stay.
  void dropNetwork();

  template <class T>
  T run(boost::asio::awaitable<T> work) {
    return boost::asio::co_spawn(client(), std::move(work), boost::asio::use_future).get();
  }

 private:
  Tunnel() = default;

  EventLoopThread tunnelLoop_;
  EventLoopThread clientLoop_;
  std::unique_ptr<testbed::Peer> peer_;
  std::unique_ptr<testbed::UdpForwarder> forwarder_;
  std::shared_ptr<Net> net_;
  std::unique_ptr<wireguard::Device> device_;
};

}  // namespace vorn::netstack::testing
