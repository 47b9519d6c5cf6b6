#pragma once
// A Linux WireGuard client for baselines: its own namespace, joined to the
// peer's namespace by a veth pair, with a second wireguard-go and its own key
// that the peer accepts. Its inner address is 198.19.S.(10+K); the whole inner
// prefix of the peer is routed into its tunnel, so the Linux TCP stack inside
// reaches the peer's inner addresses just as our engine would.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "testbed/keys.hpp"
#include "testbed/namespace.hpp"
#include "testbed/udp_forwarder.hpp"
#include "testbed/wireguard_device.hpp"

namespace vorn::testbed {

class Peer;
class Slot;

class LinuxClient {
 public:
  // Ends its wireguard-go and what was spawned inside, deletes its namespace
  // (the veth pair goes with it). May outlive the Peer.
  ~LinuxClient();
  LinuxClient(const LinuxClient&) = delete;
  LinuxClient& operator=(const LinuxClient&) = delete;

  const std::string& ns() const { return ns_->name(); }
  const Namespace& netns() const { return *ns_; }
  const KeyPair& keys() const { return keys_; }
  const WireguardDevice& device() const { return *device_; }
  const std::string& innerV4() const { return innerV4_; }
  const std::string& innerV6() const { return innerV6_; }

  Output exec(const std::string& shellCommand) const { return ns_->exec(shellCommand); }
  Result<std::unique_ptr<Process>> spawn(const std::string& shellCommand) const { return ns_->spawnShell(shellCommand); }

  // Sends its tunnel through a UdpForwarder inside its own namespace that
  // holds every datagram for oneWayDelay each way, so that it crosses a path
  // equal to the one a forwarder in front of the engine under test makes.
  Result<void> delayPath(std::chrono::milliseconds oneWayDelay);
  // The forwarder delayPath made, if any.
  const UdpForwarder* forwarder() const { return forwarder_.get(); }

  // Of its entry for the peer: seconds since the epoch of the latest handshake, 0 if none.
  std::int64_t latestHandshake() const { return device_->latestHandshake(peerPublicBase64_); }

 private:
  friend class Peer;
  LinuxClient() = default;

  std::shared_ptr<Slot> slot_;
  std::unique_ptr<Namespace> ns_;
  std::unique_ptr<WireguardDevice> device_;
  std::unique_ptr<UdpForwarder> forwarder_;
  KeyPair keys_;
  std::string peerPublicBase64_;
  std::string peerEndpoint_;
  std::string innerV4_;
  std::string innerV6_;
};

}  // namespace vorn::testbed
