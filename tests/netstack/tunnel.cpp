/*
 * Builds a test tunnel in a fixed order. It starts the reference peer with a fresh key pair and
 * has the peer blackhole two addresses. It can put a delaying, lossy UDP forwarder in front of the
 * peer's endpoint. It then creates the user-space network with the chosen local and DNS addresses,
 * and brings up the WireGuard device on that network's interface from a text configuration. A
 * failing step returns its error, and the half-built Tunnel goes through its destructor. Teardown
 * runs the other way: device and network first, then forwarder and peer, and last the two event
 * loops, the members declared first.
 */
#include "tunnel.hpp"

#include <sodium.h>

#include <string>

namespace vorn::netstack::testing {
namespace {

std::string hex(const std::array<std::uint8_t, 32>& key) {
  // Room for two hex digits per byte plus the NUL that sodium_bin2hex writes; the NUL is popped
  // afterwards, so 32 bytes give 64 characters.
  std::string out(2 * key.size() + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), key.data(), key.size());
  out.pop_back();
  return out;
}

IpAddress parsed(const std::string& text) { return *IpAddress::parse(text); }

// "198.19.S.1" -> "198.19.S.<last>"; "fd7a:5ee1:S::1" -> "fd7a:5ee1:S::<last>".
std::string sibling(const std::string& address, const std::string& last) {
  // Keeps everything up to and including the last dot or colon; with neither, npos + 1 wraps to 0
  // and only last is returned.
  return address.substr(0, address.find_last_of(".:") + 1) + last;
}

}  // namespace

Result<std::unique_ptr<Tunnel>> Tunnel::start(TunnelOptions options) {
  std::unique_ptr<Tunnel> tunnel(new Tunnel());
  const auto ourKeys = testbed::generateKeyPair();
  auto peer = testbed::Peer::start(ourKeys);
  if (!peer) return std::unexpected(peer.error());
  tunnel->peer_ = std::move(*peer);
  testbed::Peer& p = *tunnel->peer_;

  // Packets to the silent addresses are dropped inside the peer.
  for (const auto& silent : {tunnel->silentV4().toString(), tunnel->silentV6().toString()}) {
    if (auto out = p.exec("ip route add blackhole " + silent); out.status != 0) {
      return fail("cannot add a blackhole route: " + out.err);
    }
  }

  std::string endpoint = p.endpoint();
  if (options.oneWayDelay) {
    auto forwarder = testbed::UdpForwarder::start(endpoint, *options.oneWayDelay, options.lossRate);
    if (!forwarder) return std::unexpected(forwarder.error());
    tunnel->forwarder_ = std::move(*forwarder);
    // From here on the engine talks to the forwarder's address instead of the peer's.
    endpoint = tunnel->forwarder_->address();
  }

  std::vector<IpAddress> local;
  if (options.ourIpv4) local.push_back(parsed(p.ourInnerV4()));
  if (options.ourIpv6) local.push_back(parsed(p.ourInnerV6()));
  std::vector<IpAddress> dns;
  if (options.useSilentDnsServer) dns.push_back(tunnel->silentV4());
  if (options.peerDnsServer) dns.push_back(options.ourIpv4 ? tunnel->peerV4() : tunnel->peerV6());
  auto net = Net::Create(tunnel->tunnelLoop_.executor(), local, dns, 1420);
  if (!net) return std::unexpected(net.error());
  tunnel->net_ = std::move(*net);

  tunnel->device_ = std::make_unique<wireguard::Device>(tunnel->tunnelLoop_.executor(), tunnel->net_->interface());
  if (auto up = tunnel->device_->Up(); !up) return std::unexpected(up.error());
  const std::string config = "private_key=" + hex(ourKeys.privateKey) + "\npublic_key=" +
                             hex(p.peerKeys().publicKey) + "\nendpoint=" + endpoint +
                             "\npersistent_keepalive_interval=25\nallowed_ip=" + p.innerPrefixV4() +
                             "\nallowed_ip=" + p.innerPrefixV6() + "\n";
  if (auto applied = tunnel->device_->IpcSet(config); !applied) return std::unexpected(applied.error());
  return tunnel;
}

// Each Close runs before its reset, device before network, since the device was built on the
// network's interface.
void Tunnel::dropNetwork() {
  if (device_) device_->Close();
  if (net_) net_->Close();
  device_.reset();
  net_.reset();
}

Tunnel::~Tunnel() {
  dropNetwork();
  forwarder_.reset();
  peer_.reset();
}

IpAddress Tunnel::peerV4() const { return parsed(peer_->peerInnerV4()); }
IpAddress Tunnel::peerV6() const { return parsed(peer_->peerInnerV6()); }
IpAddress Tunnel::silentV4() const { return parsed(sibling(peer_->peerInnerV4(), "99")); }
IpAddress Tunnel::silentV6() const { return parsed(sibling(peer_->peerInnerV6(), "99")); }

}  // namespace vorn::netstack::testing
