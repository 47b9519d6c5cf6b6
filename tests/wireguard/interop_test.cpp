// The engine against wireguard-go in a network namespace, with the Linux
// TCP/IP stack behind it answering pings and a UDP echo.
#include "base/event_loop_thread.hpp"
#include "ip_packets.hpp"
#include "keys.hpp"
#include "support/engine_config.hpp"
#include "test_interface.hpp"
#include "testbed/require.hpp"
#include "wireguard/device.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace vorn::wireguard::testing {
namespace {

using namespace std::chrono_literals;

// The shorter name is the one start() uses.
#define REQUIRE_TESTBED() VORN_REQUIRE_TESTBED()

// The peer's Python echo server binds this port on all addresses, and the UDP round trip is sent
// to it.
constexpr std::uint16_t udpEchoPort = 7007;

// Wall-clock seconds since the epoch, in the same unit as last_handshake_time_sec and the peer's
// latestHandshake().
std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Polls every 50ms until the limit, then checks once more after the deadline, so a condition that
// becomes true during the last sleep still counts.
template <class F>
bool eventually(F condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return condition();
}

struct PeerSetup {
  Timing timing;
  testbed::PeerOptions options;
  std::optional<std::string> ourPsk;
  bool endpointV6 = false;
  // Configure this public key instead of the peer's.
  std::optional<std::string> wrongPeerKey;
};

// Our engine, configured as the relay configures it, facing one reference peer.
class Interop : public ::testing::Test {
 protected:
  // The call order matters. REQUIRE_TESTBED can only leave start(), so every test checks
  // IsSkipped() afterwards. The peer is started with our key pair so that it knows our public key.
  // The device is brought Up before IpcSet configures it. Persistent keepalive 25 makes the engine
  // send an initiation as soon as the peer is configured.
  void start(PeerSetup setup = {}) {
    REQUIRE_TESTBED();
    ourKeys = testbed::generateKeyPair();
    auto started = testbed::Peer::start(ourKeys, setup.options);
    ASSERT_TRUE(started) << started.error().text;
    peer = std::move(*started);
    iface = std::make_shared<TestInterface>(loop.executor());
    device = std::make_unique<Device>(loop.executor(), iface, setup.timing);
    ASSERT_TRUE(device->Up());
    peerPublicHex = toHex(peer->peerKeys().publicKey);
    vorn::testing::EngineConfigText config;
    // wrongPeerKey, when set, replaces the peer's real public key, so the peer can't complete a
    // handshake with us.
    config.privateKey(toHex(ourKeys.privateKey)).peer(setup.wrongPeerKey.value_or(peerPublicHex));
    if (setup.ourPsk) config.presharedKey(*setup.ourPsk);
    // Both inner prefixes are allowed, so IPv4 and IPv6 packets from the interface are routed to
    // this peer whichever family the endpoint uses.
    config.endpoint(setup.endpointV6 ? peer->endpointV6() : peer->endpoint())
        .keepalive(25)
        .allowedIp(peer->innerPrefixV4())
        .allowedIp(peer->innerPrefixV6());
    auto applied = device->IpcSet(config.text());
    ASSERT_TRUE(applied) << applied.error().text;
  }

  // The answer thread is joined first, so it has stopped calling into iface before the device
  // closes.
  void TearDown() override {
    stopAnswering();
    if (device) device->Close();
  }

  // Gives an empty string when the dump fails or lacks the key.
  std::string dumpValueOf(std::string_view key) {
    auto dump = device->IpcGet();
    return dump ? dumpValue(*dump, key).value_or("") : "";
  }
  // The leading "0" turns an empty value into 0 instead of making stoll throw; "1700" becomes
  // "01700", which is still 1700.
  std::int64_t ourHandshake() { return std::stoll("0" + dumpValueOf("last_handshake_time_sec")); }

  // Answers echo requests that reach our inner addresses, as a host would.
  void answerPings() {
    // The flag is set before the thread starts. Each wait lasts at most 100ms, so stopAnswering()
    // is noticed within about that time.
    answering = true;
    answerer = std::thread([this] {
      while (answering) {
        // Only packets for which echoReplyFor yields a reply are taken from the interface; the
        // reply is computed again for inject.
        auto request = iface->waitFor([](const Packet& p) { return echoReplyFor(p).has_value(); }, 100ms);
        if (request) iface->inject(*echoReplyFor(*request));
      }
    });
  }
  void stopAnswering() {
    answering = false;
    if (answerer.joinable()) answerer.join();
  }

  // Every request uses id 0x5157, and only a reply with that id and this sequence counts, so
  // replies from earlier pings are not matched.
  bool ping(const std::string& from, const std::string& to, std::uint16_t sequence,
            std::chrono::milliseconds limit = 3s) {
    iface->inject(echoRequest(address(from), address(to), 0x5157, sequence));
    return iface->waitFor([sequence](const Packet& p) { return isEchoReply(p, 0x5157, sequence); }, limit).has_value();
  }

  EventLoopThread loop;
  testbed::KeyPair ourKeys;
  std::unique_ptr<testbed::Peer> peer;
  std::shared_ptr<TestInterface> iface;
  std::unique_ptr<Device> device;
  std::string peerPublicHex;
  std::atomic<bool> answering{false};
  std::thread answerer;
};

TEST_F(Interop, OurHandshakeCarriesPingsAndUdpBothWaysInBothFamilies) {
  start();
  if (IsSkipped()) return;
  // Both sides must record a handshake. Their times, in whole seconds, must then agree within 1 s
  // of each other and within 2 s of the wall clock.
  ASSERT_TRUE(eventually([&] { return ourHandshake() > 0 && peer->latestHandshake() > 0; }, 5s));
  EXPECT_LE(std::abs(ourHandshake() - peer->latestHandshake()), 1);
  EXPECT_LE(std::abs(ourHandshake() - unixNow()), 2);

  EXPECT_TRUE(ping(peer->ourInnerV4(), peer->peerInnerV4(), 1));
  EXPECT_TRUE(ping(peer->ourInnerV6(), peer->peerInnerV6(), 2));

  // One IPv6 socket with IPV6_V6ONLY off receives both IPv4 (as mapped addresses) and IPv6
  // datagrams, and sends each back to its source.
  auto echo = peer->spawn("exec python3 -c 'import socket\n"
                          "s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)\n"
                          "s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)\n"
                          "s.bind((\"::\", " + std::to_string(udpEchoPort) + "))\n"
                          "while True:\n"
                          "    data, source = s.recvfrom(65535)\n"
                          "    s.sendto(data, source)'");
  ASSERT_TRUE(echo) << echo.error().text;
  // The test waits until the port is bound, otherwise the first datagram could arrive before the
  // server listens.
  ASSERT_TRUE(peer->netns().waitForListener(testbed::Namespace::Protocol::udp, udpEchoPort));
  struct Case {
    std::string ours, theirs;
  };
  for (const Case& c : {Case{peer->ourInnerV4(), peer->peerInnerV4()}, Case{peer->ourInnerV6(), peer->peerInnerV6()}}) {
    SCOPED_TRACE(c.theirs);
    // Both families use local port 40000, and the echo is matched by that destination port with
    // the full 1200-byte payload.
    const std::string payload(1200, 'u');
    iface->inject(udpDatagram(address(c.ours), 40000, address(c.theirs), udpEchoPort, payload));
    auto back = iface->waitFor([](const Packet& p) { return udpPayloadTo(p, 40000).has_value(); }, 3s);
    ASSERT_TRUE(back);
    EXPECT_EQ(udpPayloadTo(*back, 40000), payload);
  }

  // The peer's own stack pings us and sends us UDP.
  answerPings();
  auto pinged = peer->exec("ping -c 2 -i 0.2 -W 3 " + peer->ourInnerV4() + " && ping -6 -c 2 -i 0.2 -W 3 " +
                           peer->ourInnerV6());
  EXPECT_EQ(pinged.status, 0) << pinged.out << pinged.err;
  // Nothing listens on port 40001; the datagram is read straight off the interface.
  auto sent = peer->exec("python3 -c 'import socket\n"
                         "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                         "s.sendto(b\"from the peer\", (\"" + peer->ourInnerV4() + "\", 40001))'");
  EXPECT_EQ(sent.status, 0) << sent.err;
  auto got = iface->waitFor([](const Packet& p) { return udpPayloadTo(p, 40001).has_value(); }, 3s);
  ASSERT_TRUE(got);
  EXPECT_EQ(udpPayloadTo(*got, 40001), "from the peer");
}

TEST_F(Interop, HandshakeOverIpv6Endpoint) {
  start({.endpointV6 = true});
  if (IsSkipped()) return;
  EXPECT_TRUE(eventually([&] { return ourHandshake() > 0; }, 5s));
  EXPECT_TRUE(ping(peer->ourInnerV4(), peer->peerInnerV4(), 3));
}

TEST_F(Interop, RestartedPeerInitiatesAndWeAnswer) {
  start();
  if (IsSkipped()) return;
  ASSERT_TRUE(eventually([&] { return ourHandshake() > 0; }, 5s));
  // The peer is pointed at our actual listen port so that, after its restart, it can start the
  // handshake toward us.
  const std::string port = dumpValueOf("listen_port");
  ASSERT_TRUE(peer->setPeerEndpoint(peer->hostAddressV4() + ":" + port));
  // Handshake times have whole-second precision: make the next one distinct.
  std::this_thread::sleep_for(1100ms);
  const std::int64_t before = ourHandshake();
  auto restarted = peer->restartWireguard();
  ASSERT_TRUE(restarted) << restarted.error().text;
  // The restarted peer starts with no handshake, so its ping makes it initiate, and we must
  // answer.
  EXPECT_EQ(peer->latestHandshake(), 0);

  answerPings();
  auto pinged = peer->exec("ping -c 2 -i 0.2 -W 3 " + peer->ourInnerV4());
  EXPECT_EQ(pinged.status, 0) << pinged.out << pinged.err;
  EXPECT_GT(peer->latestHandshake(), 0);
  EXPECT_TRUE(eventually([&] { return ourHandshake() > before; }, 2s));
  EXPECT_LE(std::abs(ourHandshake() - peer->latestHandshake()), 1);
}

TEST_F(Interop, RekeysUnderTrafficWithShortenedTimers) {
  // With rekeyAfterTime at 2 s, the loop of 40 pings spaced 100ms apart lasts over 4 s. The peer's
  // handshake time must therefore move at least 2 s past `first` without losing a ping.
  Timing fast;
  fast.rekeyAfterTime = 2000ms;
  fast.rejectAfterTime = 6000ms;
  fast.rekeyTimeout = 1000ms;
  fast.keepaliveTimeout = 1000ms;
  start({.timing = fast});
  if (IsSkipped()) return;
  ASSERT_TRUE(eventually([&] { return ourHandshake() > 0; }, 5s));
  const std::int64_t first = peer->latestHandshake();
  int lost = 0;
  for (std::uint16_t sequence = 10; sequence < 50; ++sequence) {
    if (!ping(peer->ourInnerV4(), peer->peerInnerV4(), sequence)) ++lost;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(lost, 0);
  EXPECT_GE(peer->latestHandshake(), first + 2);
  EXPECT_LE(std::abs(ourHandshake() - peer->latestHandshake()), 1);
}

struct KeyMismatch {
  const char* name;
  bool wrongPeerKey;
  bool peerHasPsk;
  bool weHavePsk;
};

// gtest prints the case's name instead of the struct's raw bytes.
void PrintTo(const KeyMismatch& c, std::ostream* out) { *out << c.name; }

class InteropMismatch : public Interop, public ::testing::WithParamInterface<KeyMismatch> {};

// Each instance is named after its case, for example NoHandshakeAndNoCrash/WrongPeerKey.
std::string mismatchName(const ::testing::TestParamInfo<KeyMismatch>& param) { return param.param.name; }

TEST_P(InteropMismatch, NoHandshakeAndNoCrash) {
  const KeyMismatch& c = GetParam();
  PeerSetup setup;
  if (c.peerHasPsk) setup.options.presharedKeyBase64 = testbed::randomPresharedKeyBase64();
  // A fresh random private key in hex serves as our preshared key; it is 32 bytes in the same
  // form, and independent of any peer key.
  if (c.weHavePsk) setup.ourPsk = newKeys().privateHex;  // never the peer's
  if (c.wrongPeerKey) setup.wrongPeerKey = newKeys().publicHex;
  start(setup);
  if (IsSkipped()) return;
  // The keepalive has sent an initiation at once; a ping asks again.
  EXPECT_FALSE(ping(peer->ourInnerV4(), peer->peerInnerV4(), 99, 1500ms));
  EXPECT_EQ(peer->latestHandshake(), 0);
  EXPECT_EQ(ourHandshake(), 0);
  // The device must still answer IpcGet after the failed handshakes.
  EXPECT_TRUE(device->IpcGet());
}

INSTANTIATE_TEST_SUITE_P(, InteropMismatch,
                         ::testing::Values(KeyMismatch{"WrongPeerKey", true, false, false},
                                           KeyMismatch{"DifferentPresharedKeys", false, true, true},
                                           KeyMismatch{"PresharedKeyOnlyAtPeer", false, true, false},
                                           KeyMismatch{"PresharedKeyOnlyHere", false, false, true}),
                         mismatchName);

}  // namespace
}  // namespace vorn::wireguard::testing
