#pragma once
// The reference-peer fixture for interoperability tests: wireguard-go peers in
// network namespaces with the Linux TCP/IP stack behind them, Linux clients
// for baselines, servers to run inside, and a delaying, lossy UDP forwarder.
//
//   VORN_REQUIRE_TESTBED();                            // testbed/require.hpp
//   auto ours = vorn::testbed::generateKeyPair();
//   auto peer = vorn::testbed::Peer::start(ours);
//   ASSERT_TRUE(peer) << peer.error().text;
//   // our engine: endpoint (*peer)->endpoint(), peer key (*peer)->peerKeys().publicBase64,
//   // address (*peer)->ourInnerV4(), allowed (*peer)->innerPrefixV4()
//   auto echo = (*peer)->spawnTcpEcho(7000);          // Linux TCP behind the peer, at peerInnerV4():7000
//   auto lossy = vorn::testbed::UdpForwarder::start((*peer)->endpoint(), 20ms, 0.01);
//   // ...and give our engine (*lossy)->address() as the peer's endpoint instead.
//   auto baseline = (*peer)->addLinuxClient();        // Linux TCP through a second wireguard-go
//
// Everything is torn down by destructors, also when a test fails; what a killed
// run leaves behind is removed when the next run starts a peer.
#include "testbed/keys.hpp"
#include "testbed/linux_client.hpp"
#include "testbed/namespace.hpp"
#include "testbed/peer.hpp"
#include "testbed/process.hpp"
#include "testbed/servers.hpp"
#include "testbed/udp_forwarder.hpp"

#include <optional>
#include <string>

namespace vorn::testbed {

// What this machine lacks to run the fixture (root with the network and
// namespace capabilities, /dev/net/tun, ip, wireguard-go, wg, python3), or
// nothing; available() when nothing is missing.
std::optional<std::string> missing();
bool available();

}  // namespace vorn::testbed
