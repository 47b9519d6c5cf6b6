#include "netstack/ack_thinner.hpp"

#include "base/counters.hpp"
#include "netstack/clock.hpp"
#include "packet_builder.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <chrono>

namespace vorn::netstack {
namespace {

using namespace testing;

constexpr std::uint16_t port = 40000, peer = 443;

// What left the thinner: the acknowledgement (or, for data, the payload size
// with a minus sign) of each packet, in order.
struct Fixture {
  boost::asio::io_context io;
  std::vector<std::int64_t> sent;
  std::shared_ptr<AckThinner> thinner = std::make_shared<AckThinner>(
      io.get_executor(), [this](std::span<const std::uint8_t>, const TcpHeader& header) {
        sent.push_back(header.payloadLength > 0 ? -static_cast<std::int64_t>(header.payloadLength)
                                                : std::int64_t{header.acknowledgement});
      });

  void submit(std::vector<std::uint8_t> packet) { thinner->submit(packet, *readTcpHeader(packet)); }
  void bare(std::uint32_t acknowledgement, std::uint16_t window = 1000, std::uint16_t from = port) {
    submit(ipv4(tcpSegment(from, peer, 1, acknowledgement, ack, 0, 0, window)));
  }
  void withSack(std::uint32_t acknowledgement, std::uint32_t start, std::uint32_t end) {
    submit(ipv4(sackSegment(port, peer, 1, acknowledgement, {{start, end}}, 1000)));
  }
  void waitOutTheHold() {
    Clock::advance(std::chrono::milliseconds(2));
    io.restart();
    io.poll();
  }
};

TEST(AckThinner, MergesAcknowledgementsThatOnlyMoveOnAndSendsTheLatest) {
  Fixture f;
  f.bare(100);  // the connection's first: sent, as nothing is known of it yet
  f.bare(200);
  f.bare(300);
  f.bare(400);
  EXPECT_EQ(f.sent, (std::vector<std::int64_t>{100}));
  f.bare(500);  // the third merged into the held one: it goes
  EXPECT_EQ(f.sent, (std::vector<std::int64_t>{100, 500}));
  f.bare(600);
  f.waitOutTheHold();
  EXPECT_EQ(f.sent, (std::vector<std::int64_t>{100, 500, 600}));
}

// The last acknowledgement of a burst leaves once the handler that brought
// the burst is done, with no time passing: a hold on a timer woke the
// tunnel thread once more for every burst of a slow path.
TEST(AckThinner, AHeldAcknowledgementLeavesOnceTheWorkInHandIsDone) {
  Fixture f;
  f.bare(100);
  boost::asio::post(f.io, [&] {
    f.bare(200);
    f.bare(300);  // merged into the held one, still within the same handler
    EXPECT_EQ(f.sent, (std::vector<std::int64_t>{100}));
  });
  f.io.poll();
  EXPECT_EQ(f.sent, (std::vector<std::int64_t>{100, 300}));
  f.bare(400);
  f.io.restart();
  f.io.poll();
  EXPECT_EQ(f.sent, (std::vector<std::int64_t>{100, 300, 400}));
}

TEST(AckThinner, SendsAtOnceWhatSaysMoreThanProgress) {
  Fixture f;
  f.bare(100);
  f.bare(100);  // a duplicate
  f.bare(200);
  f.withSack(200, 300, 400);  // the held 200 first, then the duplicate with its SACK block
  f.bare(300, 1000);
  f.bare(400, 5000);  // the window opened up: the held 300 is overtaken
  EXPECT_EQ(f.sent, (std::vector<std::int64_t>{100, 100, 200, 200, 300, 400}));
}

TEST(AckThinner, MergesSackBlocksThatOnlyGrowTheNewestRunAndSendsNewHolesAtOnce) {
  Fixture f;
  auto sack = [&](std::uint32_t acknowledgement, std::vector<std::pair<std::uint32_t, std::uint32_t>> blocks) {
    f.submit(ipv4(sackSegment(port, peer, 1, acknowledgement, blocks, 1000)));
    return f.sent.size();
  };
  f.bare(100);
  EXPECT_EQ(sack(100, {{200, 300}}), 2u);  // the first sign of a hole
  EXPECT_EQ(sack(100, {{200, 400}}), 2u);  // more behind it: held
  EXPECT_EQ(sack(100, {{200, 500}}), 2u);  // and merged
  EXPECT_EQ(sack(100, {{600, 700}, {200, 500}}), 4u);  // a second hole: the held one, then this
  EXPECT_EQ(sack(500, {{600, 700}}), 5u);  // the first hole repaired
  EXPECT_EQ(sack(500, {{600, 800}}), 5u);
  f.waitOutTheHold();
  EXPECT_EQ(f.sent.size(), 6u);
}

TEST(AckThinner, DataOrFinCarriesTheAcknowledgementAndDropsTheHeldOne) {
  Fixture f;
  f.bare(100);
  f.bare(200);
  f.submit(ipv4(tcpSegment(port, peer, 1, 250, ack, 0, 1200, 1000)));
  f.bare(300);
  f.submit(ipv4(tcpSegment(port, peer, 1201, 300, ack | fin, 0, 0, 1000)));
  f.waitOutTheHold();
  EXPECT_EQ(f.sent, (std::vector<std::int64_t>{100, -1200, 300}));
}

TEST(AckThinner, CountsWhatItSendsWhatItMergesAwayAndWindowUpdates) {
  auto& counts = counters::net();
  const auto sentBefore = counts.acksSent.value(), thinnedBefore = counts.acksThinned.value(),
             updatesBefore = counts.windowUpdates.value();
  Fixture f;
  for (std::uint32_t acknowledgement : {100, 200, 300, 400, 500}) f.bare(acknowledgement);  // 100, then 500 for 4
  f.bare(600);
  f.submit(ipv4(tcpSegment(port, peer, 1, 650, ack, 0, 1200, 1000)));  // data: the held 600 is needless
  f.bare(650, 4000);  // the same acknowledgement, a larger window
  EXPECT_EQ(f.sent, (std::vector<std::int64_t>{100, 500, -1200, 650}));
  EXPECT_EQ(counts.acksSent.value() - sentBefore, 3u);
  EXPECT_EQ(counts.acksThinned.value() - thinnedBefore, 4u);
  EXPECT_EQ(counts.windowUpdates.value() - updatesBefore, 1u);
}

TEST(AckThinner, KeepsConnectionsApartAndDropsEverythingOnClose) {
  Fixture f;
  f.bare(100, 1000, port);
  f.bare(7000, 1000, port + 1);
  f.bare(200, 1000, port);       // held
  f.bare(7100, 1000, port + 1);  // held
  f.thinner->flush();
  EXPECT_EQ(f.sent, (std::vector<std::int64_t>{100, 7000, 200, 7100}));
  f.bare(300, 1000, port);
  f.thinner->close();
  f.bare(400, 1000, port);
  f.waitOutTheHold();
  EXPECT_EQ(f.sent, (std::vector<std::int64_t>{100, 7000, 200, 7100}));
}

}  // namespace
}  // namespace vorn::netstack
