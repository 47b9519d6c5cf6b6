#pragma once
// The reference peer: a namespace joined to the root namespace by a veth
// pair, with wireguard-go inside it and the Linux TCP/IP stack behind it.
//
// Address plan of slot S (1..254, unique among the runs on the machine):
//   outer, root side of the veth   198.18.S.1/26      fd7a:5ee0:S::1/64
//   outer, peer side (endpoint)    198.18.S.2/26      fd7a:5ee0:S::2/64
//   links to Linux clients         198.18.S.64/26, a /30 each
//   inner, the peer                198.19.S.1/24      fd7a:5ee1:S::1/64
//   inner, our engine              198.19.S.2         fd7a:5ee1:S::2    (the peer routes all of 198.19.S.0/24
//                                                                         and fd7a:5ee1:S::/64 to our key)
//   inner, Linux client K          198.19.S.(10+K)    fd7a:5ee1:S::(100+K hex)
// (S is written in hex inside the IPv6 addresses.)
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "testbed/keys.hpp"
#include "testbed/namespace.hpp"
#include "testbed/servers.hpp"
#include "testbed/wireguard_device.hpp"

namespace vorn::testbed {

class LinuxClient;
class Slot;

struct PeerOptions {
  // Inner IPv6 addresses on the tunnel (the outer IPv6 endpoint exists either way).
  bool ipv6 = true;
  std::optional<std::string> presharedKeyBase64;
  // 0: wireguard-go picks one; it stays the same across restartWireguard().
  std::uint16_t listenPort = 0;
};

class Peer {
 public:
  // ourKeys: the keys of the side under test; the peer accepts its public key.
  static Result<std::unique_ptr<Peer>> start(const KeyPair& ourKeys, PeerOptions options = {});
  // Ends wireguard-go and everything spawned inside, removes the links and the namespace.
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  const std::string& ns() const { return ns_->name(); }
  const Namespace& netns() const { return *ns_; }
  const std::string& interfaceName() const { return device_->name(); }
  const WireguardDevice& device() const { return *device_; }
  // The root namespace's end of the veth pair.
  std::string hostLink() const;
  const KeyPair& peerKeys() const { return keys_; }
  std::uint16_t listenPort() const { return port_; }

  // Outer UDP endpoint of the peer as seen from the root namespace: "198.18.S.2:port", "[fd7a:…::2]:port".
  std::string endpoint() const;
  std::string endpointV6() const;
  // The root namespace's own addresses on the veth, where the peer reaches us.
  std::string hostAddressV4() const;
  std::string hostAddressV6() const;

  std::string peerInnerV4() const;
  std::string ourInnerV4() const;
  std::string peerInnerV6() const;
  std::string ourInnerV6() const;
  // For the AllowedIPs of our side: "198.19.S.0/24", "fd7a:5ee1:S::/64".
  std::string innerPrefixV4() const;
  std::string innerPrefixV6() const;

  Output exec(const std::string& shellCommand) const { return ns_->exec(shellCommand); }
  Result<std::unique_ptr<Process>> spawn(const std::string& shellCommand) const { return ns_->spawnShell(shellCommand); }

  // The servers of servers.hpp in the peer's namespace: echo and HTTP on all
  // of its addresses, dnsmasq on its inner ones (so only through the tunnel).
  Result<std::unique_ptr<Process>> spawnTcpEcho(std::uint16_t port) const { return testbed::spawnTcpEcho(*ns_, port); }
  Result<std::unique_ptr<Process>> spawnHttpServer(std::uint16_t port, const std::string& directory) const {
    return testbed::spawnHttpServer(*ns_, port, directory);
  }
  Result<std::unique_ptr<Process>> spawnDnsmasq(const std::vector<DnsRecord>& records) const;

  // Of the peer entry for our key: seconds since the epoch of the latest handshake (0 if none), bytes moved.
  std::int64_t latestHandshake() const;
  WireguardDevice::Transfer transfer() const;

  // Ends wireguard-go by pid and starts it again with the same configuration,
  // including an endpoint set with setPeerEndpoint.
  Result<void> restartWireguard();
  // Lets the peer initiate to us: "a.b.c.d:port" or "[v6]:port".
  Result<void> setPeerEndpoint(const std::string& hostPort);

  // A second client namespace with its own wireguard-go, accepted by this peer; see LinuxClient.
  Result<std::unique_ptr<LinuxClient>> addLinuxClient();

 private:
  struct PeerEntry {
    std::string publicBase64;
    std::vector<std::string> allowedIps;
    std::optional<std::string> presharedKeyBase64;
    std::optional<std::string> endpoint;
  };

  Peer(std::shared_ptr<Slot> slot, std::unique_ptr<Namespace> ns, KeyPair keys, PeerOptions options);
  Result<void> configure();
  Result<void> applyEntry(const PeerEntry& entry) const;
  std::string outerV4(int host) const;
  std::string outerV6(int host) const;
  std::string innerV4(int host) const;
  std::string innerV6(int host) const;

  std::shared_ptr<Slot> slot_;
  std::unique_ptr<Namespace> ns_;
  std::unique_ptr<WireguardDevice> device_;
  KeyPair keys_;
  PeerOptions options_;
  std::uint16_t port_ = 0;
  std::vector<PeerEntry> entries_;  // ours first, then the Linux clients
  int clients_ = 0;

  friend class LinuxClient;
};

}  // namespace vorn::testbed
