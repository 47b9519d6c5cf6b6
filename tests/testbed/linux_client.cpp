/*
 * Stops and reroutes a LinuxClient that Peer::addLinuxClient built and filled in.
 */
#include "testbed/linux_client.hpp"

#include "testbed/slot.hpp"

namespace vorn::testbed {

// Set up by Peer::addLinuxClient, which knows the address plan.
LinuxClient::~LinuxClient() {
  device_.reset();
  forwarder_.reset();
  ns_.reset();
}

Result<void> LinuxClient::delayPath(std::chrono::milliseconds oneWayDelay) {
  // The first call starts a forwarder toward the peer and points the client's device at it. Later
  // calls only change the forwarder's delay.
  if (forwarder_) {
    forwarder_->setDelay(oneWayDelay);
    return {};
  }
  auto forwarder = UdpForwarder::startIn(*ns_, peerEndpoint_, oneWayDelay, 0);
  if (!forwarder) return std::unexpected(forwarder.error());
  forwarder_ = std::move(*forwarder);
  return device_->set({"peer", peerPublicBase64_, "endpoint", forwarder_->address()});
}

}  // namespace vorn::testbed
