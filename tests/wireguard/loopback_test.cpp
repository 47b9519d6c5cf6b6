// Two devices back to back over loopback UDP: the engine through the real
// sockets, threads and clock. (The protocol's timing is shown on a manual
// clock in engine_time_test.cpp.)
#include "ip_packets.hpp"
#include "loopback_side.hpp"

#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include <thread>

namespace vorn::wireguard::testing {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// innerA is inside both B's /32 for A and A's /24, and innerB inside A's /24.
const IpAddress innerA = address("10.7.0.1"), innerB = address("10.7.0.2");
const IpAddress innerA6 = address("fd00:7::1"), innerB6 = address("fd00:7::2");

// A is configured like the relay configures its device: up first, then the
// keys, then a peer with a keepalive, which starts the handshake at once.
class LoopbackPair : public ::testing::Test {
 protected:
  // Both devices are up before any keys. B gets its peer first because A's configuration, with a
  // keepalive, starts the handshake at once, and B must already know A to answer. B has no
  // endpoint for A (port 0) and allows only A's exact addresses, while A allows B's whole /24 and
  // /64.
  void connect() {
    a = std::make_unique<Side>();
    b = std::make_unique<Side>();
    ASSERT_TRUE(a->device->Up());
    ASSERT_TRUE(b->device->Up());
    ASSERT_TRUE(b->device->IpcSet(peerConfig(vorn::testing::EngineConfigText().privateKey(b->keys.privateHex), a->keys,
                                             0, "10.7.0.1/32,fd00:7::1/128")));
    ASSERT_TRUE(a->device->IpcSet(peerConfig(vorn::testing::EngineConfigText().privateKey(a->keys.privateHex), b->keys,
                                             b->port(), "10.7.0.0/24,fd00:7::/64", 25)));
  }

  // Both sides must record a time, and a missing value reads as -1, which fails.
  bool handshakeDone() { return a->lastHandshake(b->keys.publicHex) > 0 && b->lastHandshake(a->keys.publicHex) > 0; }

  std::unique_ptr<Side> a;
  std::unique_ptr<Side> b;
};

TEST_F(LoopbackPair, HandshakeStartsAtConfigurationAndCarriesBothFamiliesBothWays) {
  connect();
  ASSERT_TRUE(eventually([&] { return handshakeDone(); }));
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  // last_handshake_time_sec is wall-clock seconds since the epoch, so it must be within a second
  // of system_clock now.
  EXPECT_LE(std::abs(now - a->lastHandshake(b->keys.publicHex)), 1);

  struct Case {
    IpAddress from, to;
  };
  for (const Case& c : {Case{innerA, innerB}, Case{innerA6, innerB6}}) {
    SCOPED_TRACE(c.from.toString());
    a->iface->inject(udpDatagram(c.from, 4000, c.to, 5000, "ping from a"));
    // Delivered packets are picked out by UDP destination port, and waitFor removes the match from
    // the queue, so later waits never see it again.
    auto atB = b->iface->waitFor([](const Packet& p) { return udpPayloadTo(p, 5000).has_value(); }, 2s);
    ASSERT_TRUE(atB);
    EXPECT_EQ(*atB, udpDatagram(c.from, 4000, c.to, 5000, "ping from a"));  // padding removed
    b->iface->inject(udpDatagram(c.to, 5000, c.from, 4000, "pong from b"));
    auto atA = a->iface->waitFor([](const Packet& p) { return udpPayloadTo(p, 4000).has_value(); }, 2s);
    ASSERT_TRUE(atA);
    EXPECT_EQ(udpPayloadTo(*atA, 4000), "pong from b");
  }
  // B was configured without an endpoint, so this address and port can only have come from A's
  // packets.
  EXPECT_EQ(b->peerValue(a->keys.publicHex, "endpoint"), "127.0.0.1:" + std::to_string(a->port()));
}

TEST_F(LoopbackPair, CryptokeyRoutingDropsWhatNoPrefixAllows) {
  connect();
  ASSERT_TRUE(eventually([&] { return handshakeDone(); }));
  struct Case {
    const char* what;
    IpAddress from, to;
    bool delivered;
  };
  // B allows only 10.7.0.1/32 and fd00:7::1/128 from A.
  const Case cases[] = {
      {"source outside the sender's prefixes", address("10.7.0.9"), innerB, false},
      {"IPv6 source outside", address("fd00:7::9"), innerB6, false},
      {"allowed source", innerA, innerB, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    a->iface->inject(udpDatagram(c.from, 4000, c.to, 5001, c.what));
    // A dropped case shows as nullopt only after the full 500 ms wait. Every case uses port 5001,
    // so only a delivered packet could be matched.
    auto got = b->iface->waitFor([](const Packet& p) { return udpPayloadTo(p, 5001).has_value(); }, 500ms);
    EXPECT_EQ(got.has_value(), c.delivered);
  }
}

TEST_F(LoopbackPair, FollowsThePeerToItsNewPort) {
  connect();
  ASSERT_TRUE(eventually([&] { return handshakeDone(); }));
  // Port 0 rebinds to some port, which becomes the baseline for the move.
  ASSERT_TRUE(a->device->IpcSet("listen_port=0\n"));
  const std::uint16_t before = a->port();
  // Rebinding to the same request keeps the port; ask for a fresh one.
  asio::io_context io;
  asio::ip::udp::socket probe(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  // A throwaway socket bound to port 0 gets a port from the OS and is closed so that the device
  // can take it.
  const auto freePort = probe.local_endpoint().port();
  probe.close();
  ASSERT_TRUE(a->device->IpcSet("listen_port=" + std::to_string(freePort) + "\n"));
  ASSERT_NE(a->port(), before);
  // This first packet after the move is the only way B can see A's new port.
  a->iface->inject(udpDatagram(innerA, 4000, innerB, 5002, "moved"));
  ASSERT_TRUE(b->iface->waitFor([](const Packet& p) { return udpPayloadTo(p, 5002).has_value(); }, 2s));
  EXPECT_EQ(b->peerValue(a->keys.publicHex, "endpoint"), "127.0.0.1:" + std::to_string(freePort));
  // B's reply goes to the endpoint it just learned, so it reaches A only if B followed the move.
  b->iface->inject(udpDatagram(innerB, 5002, innerA, 4000, "back"));
  EXPECT_TRUE(a->iface->waitFor([](const Packet& p) { return udpPayloadTo(p, 4000).has_value(); }, 2s));
}

TEST_F(LoopbackPair, CloseEndsEverythingOnceAndRacesSafelyWithDumps) {
  connect();
  ASSERT_TRUE(eventually([&] { return handshakeDone(); }));
  std::atomic<bool> stop{false};
  std::atomic<int> dumps{0};
  std::vector<std::thread> readers;
  // Four readers call IpcGet without pause. After the close, a dump may come back empty, and that
  // is tolerated. Any dump that does come back must end with "errno=0\n".
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        auto dump = a->device->IpcGet();
        if (dump) {
          EXPECT_TRUE(dump->ends_with("errno=0\n"));
        }
        ++dumps;
      }
    });
  }
  // The close comes while the readers are at it.
  while (dumps < 100) std::this_thread::yield();
  // Two threads close at once. The checks below then show that every call after the close refuses.
  std::thread closer([&] { a->device->Close(); });
  a->device->Close();
  closer.join();
  stop = true;
  for (auto& reader : readers) reader.join();

  EXPECT_TRUE(a->iface->closed());
  EXPECT_FALSE(a->device->IpcGet());
  EXPECT_FALSE(a->device->IpcSet("listen_port=0\n"));
  EXPECT_FALSE(a->device->Up());
  a->device->Close();  // nothing happens
  // Its socket is gone: B's packets go nowhere, and nothing crashes.
  b->iface->inject(udpDatagram(innerB, 5000, innerA, 4000, "anyone?"));
  // Any packet at all arriving at A counts as a failure here.
  EXPECT_FALSE(a->iface->waitFor([](const Packet&) { return true; }, 300ms));
}

}  // namespace
}  // namespace vorn::wireguard::testing
