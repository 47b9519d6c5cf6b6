/*
 * Tests AckMerger, which holds the bare acknowledgements submitted during one executor turn and,
 * when the turn ends, passes on only each connection's latest. A packet that carries more is
 * passed on in order after what is held. The Fixture records each delivery as text. Packets are
 * submitted first, then endOfBatch runs the merger's posted work. After close, nothing is
 * delivered, not even what was already held.
 */
#include "netstack/ack_merger.hpp"

#include "packet_builder.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

namespace vorn::netstack {
namespace {

using namespace testing;

// Segments go from `peer` to `port`, so deliveries are told apart by their destination port.
constexpr std::uint16_t port = 40000, peer = 443;

// What reached lwIP, in order: "port:acknowledgement", with "+data",
// "+sack" or "+fin" for what else a packet carried; "other" when not TCP.
struct Fixture {
  boost::asio::io_context io;
  std::vector<std::string> delivered;
  // The header is empty for a packet that is not TCP, which is recorded as "other".
  std::shared_ptr<AckMerger> merger = std::make_shared<AckMerger>(
      io.get_executor(), [this](std::span<const std::uint8_t>, const std::optional<TcpHeader>& header) {
        if (!header) return delivered.push_back("other");
        std::string what = std::to_string(header->destinationPort) + ":" + std::to_string(header->acknowledgement);
        if (header->payloadLength > 0) what += "+data";
        if (header->sackCount > 0) what += "+sack";
        if (header->opensOrCloses) what += "+fin";
        delivered.push_back(what);
      });

  // The header is read from the packet itself, so the header and the bytes always agree.
  void submit(std::vector<std::uint8_t> packet) { merger->submit(packet, readTcpHeader(packet)); }
  // Only the ACK flag, no payload, sequence 1 and window 1000: only the acknowledgement and the
  // destination port vary.
  void bare(std::uint32_t acknowledgement, std::uint16_t to = port) {
    submit(ipv4(tcpSegment(peer, to, 1, acknowledgement, ack, 0, 0, 1000)));
  }
  // The batch is over: the executor's next turn.
  void endOfBatch() {
    // poll leaves the io_context stopped once it runs out of work, so without restart a second
    // batch's posted work would never run.
    io.restart();
    io.poll();
  }
};

// On 40000, 100, 200 and 300 collapse to 300; on 40001, 150 and 250 collapse to 250. Nothing is
// delivered before the batch ends.
TEST(AckMerger, OnlyEachConnectionsLatestAcknowledgementOfABatchReachesLwip) {
  Fixture f;
  f.bare(100);
  f.bare(200);
  f.bare(150, 40001);
  f.bare(300);
  f.bare(250, 40001);
  EXPECT_TRUE(f.delivered.empty());
  f.endOfBatch();
  EXPECT_EQ(f.delivered, (std::vector<std::string>{"40000:300", "40001:250"}));
  f.bare(400);  // a new batch
  f.endOfBatch();
  EXPECT_EQ(f.delivered.back(), "40000:400");
}

// Each case holds a bare 100, then submits one packet. The held 100 must come first, followed by
// the packet itself. A second bare 100 is not merged away, since lwIP counts duplicates.
TEST(AckMerger, WhatSaysMoreGoesInOrderAfterWhatIsHeld) {
  const struct {
    const char* name;
    std::vector<std::uint8_t> packet;
    std::vector<std::string> delivered;
  } cases[] = {
      {"a duplicate, which lwIP counts", ipv4(tcpSegment(peer, port, 1, 100, ack, 0, 0, 1000)),
       {"40000:100", "40000:100"}},
      {"data", ipv4(tcpSegment(peer, port, 1, 100, ack, 0, 500, 1000)), {"40000:100", "40000:100+data"}},
      {"SACK blocks", ipv4(sackSegment(peer, port, 1, 100, {{200, 300}}, 1000)), {"40000:100", "40000:100+sack"}},
      {"a FIN", ipv4(tcpSegment(peer, port, 1, 100, ack | fin, 0, 0, 1000)), {"40000:100", "40000:100+fin"}},
      {"another connection's data", ipv4(tcpSegment(peer, 40001, 1, 7, ack, 0, 500, 1000)),
       {"40000:100", "40001:7+data"}},
      {"not TCP", ipv4(std::vector<std::uint8_t>(8, 0), 17), {"40000:100", "other"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.bare(100);
    f.submit(c.packet);
    f.endOfBatch();
    EXPECT_EQ(f.delivered, c.delivered);
  }
}

TEST(AckMerger, NothingReachesLwipAfterClose) {
  Fixture f;
  f.bare(100);
  f.merger->close();
  f.bare(200);
  f.endOfBatch();
  EXPECT_TRUE(f.delivered.empty());
}

}  // namespace
}  // namespace vorn::netstack
