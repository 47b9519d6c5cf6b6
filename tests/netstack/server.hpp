/*
 * Starts stream_server.py in the peer's namespace on streamPort and returns its process only once
 * a TCP listener shows up there, so a dial made right after does not race the server's start; a
 * failed spawn or wait comes back as the error.
 */
#pragma once
// stream_server.py running in the peer's namespace.
#include "testbed/testbed.hpp"

#include <cstdint>
#include <memory>

namespace vorn::netstack::testing {

constexpr std::uint16_t streamPort = 7100;

inline Result<std::unique_ptr<testbed::Process>> spawnStreamServer(const testbed::Peer& peer) {
  auto server = peer.spawn(testbed::python() + " " + STREAM_SERVER_SCRIPT + " " + std::to_string(streamPort));
  if (!server) return server;
  if (auto listening = peer.netns().waitForListener(testbed::Namespace::Protocol::tcp, streamPort); !listening) {
    return std::unexpected(listening.error());
  }
  return server;
}

}  // namespace vorn::netstack::testing
