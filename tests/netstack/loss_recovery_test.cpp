// Loss recovery of our TCP against a scripted peer: the test reads every
// segment the network sends and answers with hand-made acknowledgements and
// SACK blocks, so that it decides exactly what was lost. What it checks is
// the order in which segments leave, never how long anything took: lwIP's
// own retransmission timeout (over a second here) would resend the first
// missing segment and nothing else.
#include "base/event_loop_thread.hpp"
#include "netstack/net.hpp"
#include "netstack/tcp_header.hpp"
#include "packet_builder.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <ostream>
#include <optional>

namespace vorn::netstack {
namespace {

using namespace std::chrono_literals;
using namespace testing;
namespace asio = boost::asio;

constexpr std::uint16_t peerPort = 80;
constexpr std::uint32_t peerSequence = 1000;
constexpr std::size_t mss = 1380;  // MTU 1420 less the IPv4 and TCP headers

std::vector<std::uint8_t> withAddresses(std::vector<std::uint8_t> packet) {
  // From the peer (10.0.0.1) to us (10.0.0.2).
  const std::uint8_t addresses[] = {10, 0, 0, 1, 10, 0, 0, 2};
  std::copy(std::begin(addresses), std::end(addresses), packet.begin() + 12);
  packet[8] = 64;
  return packet;
}

struct Segment {
  std::uint32_t start;
  std::uint32_t end;
  bool operator==(const Segment&) const = default;
  friend std::ostream& operator<<(std::ostream& out, const Segment& segment) {
    return out << "[" << segment.start << ", " << segment.end << ")";
  }
};

class LossRecovery : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = Net::Create(tunnel.executor(), {*IpAddress::parse("10.0.0.2")}, {}, 1420);
    ASSERT_TRUE(created) << created.error().text;
    net = *created;
    net->interface()->setOutboundSink([this](std::span<const std::uint8_t> packet) {
      std::lock_guard lock(mutex);
      sent.emplace_back(packet.begin(), packet.end());
      arrived.notify_all();
    });
    auto dialling = asio::co_spawn(client.executor(), net->DialTCP(*IpAddress::parse("10.0.0.1"), peerPort,
                                                                    std::chrono::steady_clock::now() + 10s),
                                   asio::use_future);
    const auto ourSyn = nextSegment();
    ASSERT_TRUE(ourSyn);
    ourPort = ourSyn->sourcePort;
    // MSS 1380, window scale 7, SACK permitted.
    auto synAck = tcpSegment(peerPort, ourPort, peerSequence, ourSyn->sequence + 1, syn | ack, 12, 0, 0xffff);
    const std::uint8_t options[] = {2, 4, mss >> 8, mss & 0xff, 1, 3, 3, 7, 4, 2, 1, 1};
    std::copy(std::begin(options), std::end(options), synAck.begin() + 20);
    deliver(synAck);
    auto conn = dialling.get();
    ASSERT_TRUE(conn) << conn.error().text;
    connection.emplace(std::move(*conn));
  }

  void TearDown() override {
    if (connection) connection->close();
    if (net) net->Close();
  }

  // The next segment we sent, or nothing within a generous time.
  std::optional<TcpHeader> nextSegment() {
    std::unique_lock lock(mutex);
    if (!arrived.wait_for(lock, 10s, [&] { return !sent.empty(); })) return std::nullopt;
    auto packet = std::move(sent.front());
    sent.pop_front();
    return readTcpHeader(packet);
  }

  // The next segment that carries data; acknowledgements are passed over.
  Segment nextData() {
    for (;;) {
      const auto header = nextSegment();
      if (!header) {
        ADD_FAILURE() << "no data segment arrived";
        return {};
      }
      if (header->payloadLength > 0) {
        return {header->sequence, header->sequence + static_cast<std::uint32_t>(header->payloadLength)};
      }
    }
  }

  std::vector<Segment> nextData(std::size_t count) {
    std::vector<Segment> segments;
    while (segments.size() < count && !HasFailure()) segments.push_back(nextData());
    return segments;
  }

  // Hands a packet to the network and waits until it has been processed.
  void deliver(const std::vector<std::uint8_t>& segment) {
    asio::post(tunnel.executor(), asio::use_future([this, packet = withAddresses(ipv4(segment))] {
                 net->interface()->deliverInbound(packet);
               })).get();
  }

  // An acknowledgement up to `upTo` with these SACK blocks; the window is 8 MiB.
  void acknowledge(std::uint32_t upTo, const std::vector<Segment>& blocks = {}) {
    if (blocks.empty()) return deliver(tcpSegment(peerPort, ourPort, peerSequence + 1, upTo, ack, 0, 0, 0xffff));
    std::vector<std::pair<std::uint32_t, std::uint32_t>> edges;
    for (const Segment& block : blocks) edges.emplace_back(block.start, block.end);
    deliver(sackSegment(peerPort, ourPort, peerSequence + 1, upTo, edges, 0xffff));
  }

  void write(std::size_t segments) {
    const std::vector<std::uint8_t> data(segments * mss, 0x5a);
    auto [error, written] =
        asio::co_spawn(client.executor(), asio::async_write(*connection, asio::buffer(data), asio::as_tuple(asio::use_awaitable)),
                       asio::use_future)
            .get();
    ASSERT_FALSE(error) << error.message();
    ASSERT_EQ(written, data.size());
  }

  // Writes and acknowledges one segment, so that the network has timed a
  // round trip and opened its window beyond lwIP's initial one.
  void warmUp() {
    write(1);
    const Segment first = nextData();
    acknowledge(first.end);
  }

  EventLoopThread tunnel;
  EventLoopThread client;
  std::shared_ptr<Net> net;
  std::optional<Conn> connection;
  std::uint16_t ourPort = 0;
  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<std::vector<std::uint8_t>> sent;
};

// A resend that is lost as well goes again as soon as SACK blocks show data
// sent after it arriving, ahead of data written afterwards.
TEST_F(LossRecovery, AResendLostAgainGoesAgainOnceLaterDataArrives) {
  warmUp();
  write(20);
  const auto flight = nextData(20);
  ASSERT_FALSE(HasFailure());
  const Segment lost = flight[1];
  acknowledge(lost.start, {{flight[2].start, flight.back().end}});
  EXPECT_EQ(nextData(), lost);  // the first resend

  write(5);
  const auto later = nextData(5);
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(later.front().start, flight.back().end);
  acknowledge(lost.start, {{flight[2].start, later.back().end}});
  write(1);
  EXPECT_EQ(nextData(), lost);  // the second, before the new segment
  EXPECT_EQ(nextData().start, later.back().end);
}

// A flight whose end is lost draws no SACK blocks by itself: after a quiet
// spell the last segment goes again, and what its acknowledgement shows
// missing follows at once.
TEST_F(LossRecovery, ALostTailIsProbedWithItsLastSegment) {
  warmUp();
  write(4);
  const auto flight = nextData(4);
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(nextData(), flight.back());  // the probe; lwIP's timeout would resend the first

  acknowledge(flight.front().start, {flight.back()});
  EXPECT_EQ(nextData(3), std::vector<Segment>(flight.begin(), flight.end() - 1));
}

}  // namespace
}  // namespace vorn::netstack
