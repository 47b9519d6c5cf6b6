// The route test, the handshake time of a tunnel without an engine, and when
// a peer's endpoint name is looked up again.
#include "relay/endpoint_watch.hpp"
#include "relay/tunnel.hpp"

#include "base/event_loop_thread.hpp"
#include "support/engine_config.hpp"
#include "wireguard/device.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace vorn::relay {
namespace {

using testing::EngineConfigText;

TEST(Tunnel, InTunnelAndHasDns) {
  auto prefixes = [](std::initializer_list<const char*> texts) {
    std::vector<Prefix> out;
    for (const char* t : texts) out.push_back(Prefix::parse(t)->masked());
    return out;
  };
  Tunnel v4(nullptr, nullptr, nullptr, prefixes({"10.0.0.0/8", "10.0.0.0/8"}), {});
  EXPECT_TRUE(v4.InTunnel(*IpAddress::parse("::ffff:10.0.0.5")));
  EXPECT_TRUE(v4.InTunnel(*IpAddress::parse("10.0.0.5")));
  EXPECT_FALSE(v4.InTunnel(*IpAddress::parse("11.0.0.5")));
  EXPECT_FALSE(v4.HasDNS());

  Tunnel v6(nullptr, nullptr, nullptr, prefixes({"fe80::/10", "2001:db8::/32"}), {*IpAddress::parse("10.0.0.53")});
  EXPECT_FALSE(v6.InTunnel(*IpAddress::parse("10.0.0.5")));
  EXPECT_FALSE(v6.InTunnel(*IpAddress::parse("fe80::1%lo")));
  EXPECT_TRUE(v6.InTunnel(*IpAddress::parse("fe80::1")));
  EXPECT_TRUE(v6.HasDNS());

  Tunnel all(nullptr, nullptr, nullptr, prefixes({"0.0.0.0/0"}), {});
  EXPECT_TRUE(all.InTunnel(*IpAddress::parse("203.0.113.1")));
  EXPECT_TRUE(all.InTunnel(*IpAddress::parse("::ffff:203.0.113.1")));
  EXPECT_FALSE(all.InTunnel(*IpAddress::parse("2001:db8::1")));

  Tunnel none(nullptr, nullptr, nullptr, {}, {});
  EXPECT_FALSE(none.InTunnel(*IpAddress::parse("10.0.0.5")));
  boost::asio::io_context io;
  std::optional<std::optional<std::int64_t>> handshake;
  boost::asio::co_spawn(io, none.Handshake(), [&](std::exception_ptr, std::optional<std::int64_t> h) { handshake = h; });
  io.run();
  ASSERT_TRUE(handshake);
  EXPECT_EQ(*handshake, std::nullopt);
  none.Close();
  none.Close();
}

// Retries come about every 5 s while a peer stays silent; the policy is fed
// the time of each and the start of the silence, and says when to look up.
TEST(ReResolvePolicy, LooksUpAfterFifteenSecondsThenEveryThirty) {
  using std::chrono::seconds;
  struct Step {
    int now;         // seconds
    int since;       // first unanswered initiation, seconds
    bool finished;   // the running lookup answers before this retry
    bool lookUp;
  };
  const Step steps[] = {
      {5, 0, false, false},   {10, 0, false, false}, {15, 0, false, true},  // silence long enough: look up
      {20, 0, false, false},                                                // still running: never two at once
      {25, 0, true, false},   {40, 0, false, false},                        // answered, but too soon again
      {45, 0, false, true},                                                 // 30 s after the last start
      {50, 0, true, false},
      // A handshake answered; a new silence starts at 60 and has to last
      // 15 s again, and 30 s must also have passed since the last lookup.
      {65, 60, false, false}, {70, 60, false, false}, {75, 60, false, true},
      {80, 60, true, false},  {104, 60, false, false}, {105, 60, false, true},
  };
  const auto origin = ReResolvePolicy::Clock::time_point{} + std::chrono::hours(1);
  ReResolvePolicy policy;
  for (const auto& step : steps) {
    if (step.finished) policy.lookupDone();
    EXPECT_EQ(policy.onRetry(origin + seconds(step.now), origin + seconds(step.since)), step.lookUp)
        << "retry at " << step.now << " s";
  }
}

TEST(TunnelPlan, NamedEndpointsAreFollowedAndAddressesAreNot) {
  Config config;
  config.PrivateKey = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=";
  config.Addresses = {"10.0.0.2/32"};
  const std::string key = "AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=";
  for (const char* endpoint : {"127.0.0.1:51820", " localhost:51820 ", "[::1]:51820", "[localhost]:51821"})
    config.Peers.push_back(Peer{key, "", endpoint, {}, 0});
  auto plan = planTunnel(config);
  ASSERT_TRUE(plan) << plan.error().text;
  ASSERT_EQ(plan->namedEndpoints.size(), 2u);
  EXPECT_EQ(plan->namedEndpoints[0].endpoint, "localhost:51820");
  EXPECT_EQ(plan->namedEndpoints[1].endpoint, "[localhost]:51821");
  std::string hexKey;
  for (int i = 0; i < 32; ++i) hexKey += "02";
  EXPECT_EQ(plan->namedEndpoints[0].publicKey, hexKey);
}

class SilentInterface : public PacketInterface {
 public:
  void deliverInbound(std::span<const std::uint8_t>) override {}
  void setOutboundSink(Sink) override {}
  int mtu() const override { return 1420; }
  void close() override {}
};

// A UDP socket on 127.0.0.1 standing in for the peer at its new address.
struct NewAddress {
  NewAddress() {
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
    socklen_t length = sizeof at;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length);
    port = ntohs(at.sin_port);
    timeval wait{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  }
  ~NewAddress() { ::close(fd); }
  int fd = -1;
  std::uint16_t port = 0;
};

// Our engine with fresh keys and one peer that never answers, and the
// socket that stands for the peer's new address.
class EndpointWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    randombytes_buf(ours_, sizeof ours_);
    randombytes_buf(theirs_, sizeof theirs_);
    unsigned char theirPublic[32];
    crypto_scalarmult_base(theirPublic, theirs_);
    peerKey = hexOf(theirPublic);
  }
  void TearDown() override {
    if (device) device->Close();
    sodium_memzero(ours_, sizeof ours_);
    sodium_memzero(theirs_, sizeof theirs_);
  }

  static std::string hexOf(const unsigned char (&key)[32]) {
    char text[65];
    sodium_bin2hex(text, sizeof text, key, sizeof key);
    return text;
  }
  void startDevice(const wireguard::Timing& timing) {
    device = std::make_shared<wireguard::Device>(loop.executor(), std::make_shared<SilentInterface>(), timing);
    ASSERT_TRUE(device->Up());
  }
  void configurePeerAt(const std::string& endpoint, long long keepalive) {
    EngineConfigText config;
    config.privateKey(hexOf(ours_)).peer(peerKey).endpoint(endpoint).keepalive(keepalive);
    ASSERT_TRUE(device->IpcSet(config.text()));
  }
  // The next datagram at the new address is an initiation.
  void expectAnInitiationAtTheNewAddress() {
    std::uint8_t datagram[256];
    ASSERT_EQ(::recv(moved.fd, datagram, sizeof datagram, 0), 148) << "no initiation reached the new address";
    EXPECT_EQ(datagram[0], 1);
  }

  NewAddress moved;
  const std::string port = std::to_string(moved.port);
  std::string peerKey;
  EventLoopThread loop;
  std::shared_ptr<wireguard::Device> device;

 private:
  unsigned char ours_[32];
  unsigned char theirs_[32];
};

// The engine sends to 127.0.0.2, where nobody answers; its configured name,
// localhost, now gives 127.0.0.1. With the limits shortened, the watch looks
// the name up once the retries have gone unanswered long enough and the next
// initiation arrives at the new address.
TEST_F(EndpointWatchTest, MovesASilentPeerToTheAddressItsNameGivesNow) {
  wireguard::Timing timing;
  timing.rekeyTimeout = std::chrono::milliseconds(100);
  timing.rekeyTimeoutJitter = std::chrono::milliseconds(0);
  startDevice(timing);
  const ReResolvePolicy::Limits quick{std::chrono::milliseconds(300), std::chrono::seconds(1)};
  auto watch = std::make_shared<EndpointWatch>(
      loop.executor(), device, std::vector<NamedEndpoint>{{peerKey, "localhost:" + port}}, quick);
  watch->start();
  configurePeerAt("127.0.0.2:" + port, 1);

  expectAnInitiationAtTheNewAddress();
  auto dump = device->IpcGet();
  ASSERT_TRUE(dump);
  EXPECT_NE(dump->find("endpoint=127.0.0.1:" + port + "\n"), std::string::npos);
  sodium_memzero(dump->data(), dump->size());
  watch->stop();
}

// What the watch relies on in the engine: moving a peer whose initiations go
// unanswered sends the next one to the new address at once. The retry time
// is an hour here, so only the move itself can make it leave.
TEST_F(EndpointWatchTest, AMovedPeerIsSentAnInitiationAtOnce) {
  wireguard::Timing timing;
  timing.rekeyTimeout = std::chrono::hours(1);
  startDevice(timing);
  configurePeerAt("127.0.0.2:" + port, 25);
  ASSERT_TRUE(device->IpcSet(EngineConfigText().peer(peerKey).updateOnly().endpoint("127.0.0.1:" + port).text()));

  expectAnInitiationAtTheNewAddress();
}

}  // namespace
}  // namespace vorn::relay
