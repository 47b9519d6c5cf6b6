// What reaches the engine's UDP port from a socket of the test's own:
// malformed messages. (Replays, retries and keepalives are shown on a manual
// clock in engine_time_test.cpp.)
#include "ip_packets.hpp"
#include "loopback_side.hpp"
#include "wireguard/messages.hpp"

#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <random>

namespace vorn::wireguard::testing {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using vorn::testing::EngineConfigText;

// A plain UDP socket on loopback that stands where a peer would be.
class RawPeer {
 public:
  RawPeer() : socket_(io_, udp::endpoint(asio::ip::address_v4::loopback(), 0)) {}

  std::uint16_t port() const { return socket_.local_endpoint().port(); }
  void sendTo(std::uint16_t port, std::span<const std::uint8_t> datagram) {
    socket_.send_to(asio::buffer(datagram.data(), datagram.size()), udp::endpoint(asio::ip::address_v4::loopback(), port));
  }
  // The next datagram within `limit`, or nothing.
  std::optional<Packet> receive(std::chrono::milliseconds limit) {
    timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
    setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    Packet buffer(65536);
    // Asio's own receive would wait past the timeout; ask the kernel directly.
    const ssize_t size = ::recv(socket_.native_handle(), buffer.data(), buffer.size(), 0);
    if (size < 0) return std::nullopt;
    buffer.resize(static_cast<std::size_t>(size));
    return buffer;
  }

 private:
  asio::io_context io_;
  udp::socket socket_;
};

bool isType(const Packet& p, wire::Type type) { return wire::classify(p) == type; }

Timing quickRetry() {
  Timing timing;
  timing.rekeyTimeout = 500ms;
  return timing;
}

// B knows A; A's handshakes go to the raw socket, which replays them to B.
class WireInput : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(b.device->Up());
    ASSERT_TRUE(b.device->IpcSet(peerConfig(EngineConfigText().privateKey(b.keys.privateHex), a.keys, 0, "10.7.0.1/32")));
    ASSERT_TRUE(a.device->Up());
    ASSERT_TRUE(a.device->IpcSet(
        peerConfig(EngineConfigText().privateKey(a.keys.privateHex), b.keys, raw.port(), "10.7.0.0/24", 25)));
    auto initiation = raw.receive(2s);
    ASSERT_TRUE(initiation && isType(*initiation, wire::Type::initiation));
    captured = *initiation;
  }

  // B's answers to the raw socket within a short time.
  int answersFromB(std::chrono::milliseconds limit = 150ms) {
    int answers = 0;
    while (auto got = raw.receive(limit)) {
      if (!isType(*got, wire::Type::initiation)) ++answers;  // A may retry meanwhile
    }
    return answers;
  }

  Side a{quickRetry()};
  Side b;
  RawPeer raw;
  Packet captured;
};

TEST_F(WireInput, MalformedDatagramsAreDroppedSilently) {
  std::mt19937 random(20240607);
  auto noise = [&](std::size_t size) {
    Packet p(size);
    for (auto& byte : p) byte = static_cast<std::uint8_t>(random());
    return p;
  };
  auto typed = [&](wire::Type type, std::size_t size) {
    Packet p = noise(size);
    if (size >= 4) wire::storeType(p.data(), type);
    return p;
  };
  std::vector<Packet> junk;
  for (int i = 0; i < 300; ++i) junk.push_back(noise(random() % 200));
  for (std::size_t size = 0; size < captured.size(); ++size) junk.emplace_back(captured.begin(), captured.begin() + static_cast<std::ptrdiff_t>(size));
  Packet longer = captured;
  longer.push_back(0);
  junk.push_back(longer);
  for (std::size_t at = 1; at < 4; ++at) {  // reserved bytes must be zero
    Packet reserved = captured;
    reserved[at] = 1;
    junk.push_back(reserved);
  }
  for (std::size_t at = 4; at < wire::initiation::mac2; at += 7) {  // any change before MAC2 breaks MAC1
    Packet flipped = captured;
    flipped[at] ^= 0x10;
    junk.push_back(flipped);
  }
  for (wire::Type type : {wire::Type::initiation, wire::Type::response, wire::Type::cookieReply, wire::Type::transport}) {
    for (std::size_t size : {std::size_t{4}, std::size_t{31}, std::size_t{32}, std::size_t{64}, std::size_t{92},
                             std::size_t{148}, std::size_t{1500}}) {
      junk.push_back(typed(type, size));
    }
  }
  for (const Packet& p : junk) raw.sendTo(b.port(), p);
  EXPECT_EQ(answersFromB(), 0);

  // B still works: A now reaches it directly.
  ASSERT_TRUE(
      a.device->IpcSet(EngineConfigText().peer(b.keys.publicHex).endpoint("127.0.0.1:" + std::to_string(b.port())).text()));
  a.iface->inject(udpDatagram(address("10.7.0.1"), 1, address("10.7.0.2"), 2, "still here"));
  EXPECT_TRUE(b.iface->waitFor([](const Packet& p) { return udpPayloadTo(p, 2).has_value(); }, 3s));
}

}  // namespace
}  // namespace vorn::wireguard::testing
