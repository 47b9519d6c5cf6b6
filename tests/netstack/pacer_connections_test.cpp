// How the pacer tells one connection's resends from its new data when many
// connections send at once, and when a local port passes to a new connection.
#include "netstack/pacer.hpp"

#include "packet_builder.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <ostream>
#include <tuple>
#include <utility>

namespace vorn::netstack {
namespace {

using namespace testing;

constexpr std::uint32_t segment = 1400;
constexpr std::uint32_t isn = 0xfffffa00;  // the second segment runs across the wrap of sequence numbers

// lwIP's local ports: 0xc000 up to 0xfffe, then back to the start.
std::uint16_t localPort(std::uint16_t first, std::size_t index) {
  return static_cast<std::uint16_t>(0xc000 + (first - 0xc000 + index) % 0x3fff);
}

// The pacer with the clock standing still: after the first data packet, all
// that is not a bare acknowledgement waits until the clock moves.
struct Paced {
  boost::asio::io_context io;
  std::vector<std::vector<std::uint8_t>> sent;
  std::shared_ptr<Pacer> pacer = std::make_shared<Pacer>(
      io.get_executor(), [this](std::span<const std::uint8_t> packet) { sent.emplace_back(packet.begin(), packet.end()); });
  bool v6 = false;

  ~Paced() { pacer->close(); }

  void submit(const std::vector<std::uint8_t>& tcp) {
    const auto packet = v6 ? ipv6(tcp) : ipv4(tcp);
    pacer->submit(packet, readTcpHeader(packet));
  }
  void sendSyn(std::uint16_t port, std::uint16_t peer, std::uint32_t sequence) {
    submit(tcpSegment(port, peer, sequence, 0, syn, 0, 0, 512));
  }
  void sendData(std::uint16_t port, std::uint16_t peer, std::uint32_t sequence, std::size_t length = segment) {
    submit(tcpSegment(port, peer, sequence, 1, ack, 0, length, 512));
  }
  void acknowledge(std::uint16_t port, std::uint16_t peer, std::uint32_t upTo) {
    pacer->inbound(*readTcpHeader(ipv4(tcpSegment(peer, port, 1, upTo, ack, 0, 0))));
  }
  // Moves the clock on until nothing waits (the pacer's timer is then not
  // armed, and the loop runs out of work).
  void drain() {
    for (int i = 0; i < 10'000; ++i) {
      Clock::advance(std::chrono::milliseconds(1));
      io.restart();
      io.poll();
      if (io.stopped()) return;
    }
  }
  // The data segments that left, in order: port, sequence and length.
  std::vector<std::tuple<std::uint16_t, std::uint32_t, std::size_t>> dataSent() const {
    std::vector<std::tuple<std::uint16_t, std::uint32_t, std::size_t>> segments;
    for (const auto& packet : sent) {
      const auto header = readTcpHeader(packet);
      if (header && header->payloadLength > 0) {
        segments.emplace_back(header->sourcePort, header->sequence, header->payloadLength);
      }
    }
    return segments;
  }
};

struct ManyCase {
  const char* name;
  std::size_t connections;
  std::uint16_t firstPort;
  bool peerPortPerConnection;
  bool v6;
};

void PrintTo(const ManyCase& c, std::ostream* out) { *out << c.name; }

class PacerConnections : public ::testing::TestWithParam<ManyCase> {};

// Every connection sends a segment, then the next one, then resends the
// first: each resend is known for one, however many connections there are.
// It replaces its first copy where that still waits, and goes ahead of the
// new data. With the ports hashed into a small table, a connection whose
// slot another had taken saw its resend as new data: both copies left, behind
// the new data, and both counted as sent.
TEST_P(PacerConnections, EveryResendIsKnownAsOne) {
  const ManyCase& c = GetParam();
  Paced paced;
  paced.v6 = c.v6;
  auto peerOf = [&](std::size_t i) { return static_cast<std::uint16_t>(c.peerPortPerConnection ? 1000 + i : 443); };
  for (std::size_t i = 0; i < c.connections; ++i) paced.sendSyn(localPort(c.firstPort, i), peerOf(i), isn);
  for (std::uint32_t offset : {1u, 1u + segment}) {
    for (std::size_t i = 0; i < c.connections; ++i) paced.sendData(localPort(c.firstPort, i), peerOf(i), isn + offset);
  }
  ASSERT_EQ(paced.dataSent().size(), 1u);  // the rest wait
  for (std::size_t i = 0; i < c.connections; ++i) paced.sendData(localPort(c.firstPort, i), peerOf(i), isn + 1);
  paced.drain();

  // The first connection's first segment had left; every other first copy
  // was replaced by its resend.
  std::vector<std::tuple<std::uint16_t, std::uint32_t, std::size_t>> expected{{c.firstPort, isn + 1, segment}};
  for (std::uint32_t offset : {1u, 1u + segment}) {
    for (std::size_t i = 0; i < c.connections; ++i) expected.emplace_back(localPort(c.firstPort, i), isn + offset, segment);
  }
  EXPECT_EQ(paced.dataSent(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PacerConnections,
    ::testing::Values(ManyCase{"OneConnection", 1, 0xc000, false, false},
                      ManyCase{"ThreeHundredToOnePeerPort", 300, 0xd123, false, false},
                      ManyCase{"ThreeHundredToAsManyPeerPorts", 300, 0xc000, true, false},
                      ManyCase{"AThousandOverIPv6AcrossTheEndOfTheRange", 1000, 0xfe00, false, true}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

struct Step {
  enum Kind { syn, data } kind;
  std::uint32_t sequence;
  std::size_t length = segment;
};

struct ReuseCase {
  const char* name;
  std::vector<Step> steps;
  // The data segments that leave, in order: sequence and length.
  std::vector<std::pair<std::uint32_t, std::size_t>> sent;
};

void PrintTo(const ReuseCase& c, std::ostream* out) { *out << c.name; }

class PacerPortReuse : public ::testing::TestWithParam<ReuseCase> {};

// A local port passes to a new connection only once lwIP has let the last one
// go, and the new one's SYN comes first: from then on the port's data is the
// new connection's, whatever sequence numbers the old one used.
TEST_P(PacerPortReuse, ANewConnectionsSynStartsAFreshRecord) {
  constexpr std::uint16_t port = 0xc100, peer = 443;
  Paced paced;
  for (const Step& step : GetParam().steps) {
    if (step.kind == Step::syn) {
      paced.sendSyn(port, peer, step.sequence);
    } else {
      paced.sendData(port, peer, step.sequence, step.length);
    }
  }
  paced.drain();
  std::vector<std::pair<std::uint32_t, std::size_t>> sent;
  for (const auto& [from, sequence, length] : paced.dataSent()) sent.emplace_back(sequence, length);
  EXPECT_EQ(sent, GetParam().sent);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PacerPortReuse,
    ::testing::Values(
        // Below where the last connection had got to: still new data, which
        // waits its turn behind the data before it instead of going ahead.
        ReuseCase{"NewDataBelowTheLastConnections",
                  {{Step::syn, 100000}, {Step::data, 100001}, {Step::data, 101401}, {Step::data, 102801},
                   {Step::syn, 5000}, {Step::data, 5001}},
                  {{100001, segment}, {101401, segment}, {102801, segment}, {5001, segment}}},
        // The new connection's resend replaces its own waiting first copy,
        // not the last connection's segment in the same range.
        ReuseCase{"AResendOverTheLastConnectionsWaitingData",
                  {{Step::syn, 100000}, {Step::data, 100001}, {Step::data, 101401, 1000},
                   {Step::syn, 101400}, {Step::data, 101401}, {Step::data, 101401}},
                  {{100001, segment}, {101401, segment}, {101401, 1000}}}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// A probe out on a connection that then ended: the next connection on its
// port may acknowledge a point past the probe, but that times nothing of the
// probe's trip.
TEST(PacerPortReuse, ANewConnectionsAcknowledgementTimesNotTheLastOnesProbe) {
  constexpr std::uint16_t port = 0xc200, peer = 443;
  Paced paced;
  paced.sendSyn(port, peer, 100000);
  paced.sendData(port, peer, 100001);  // the probe, up to 101401
  paced.drain();
  paced.sendSyn(port, peer, 100500);
  paced.sendData(port, peer, 100501);
  paced.drain();
  paced.acknowledge(port, peer, 101901);
  EXPECT_FALSE(paced.pacer->congestionWindow());

  // The new connection's own data times the next round trip.
  paced.sendData(port, peer, 101901);
  paced.drain();
  paced.acknowledge(port, peer, 103301);
  EXPECT_TRUE(paced.pacer->congestionWindow());
}

}  // namespace
}  // namespace vorn::netstack
