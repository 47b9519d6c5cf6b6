/*
 * Checks readTcpHeader on packets built with packet_builder: field values in both families, SACK
 * blocks among other options, padding after the IP length, refusal of malformed input, and the
 * wrap-around order of sequenceAtOrAfter. Each test builds a segment with tcpSegment, wraps it
 * with ipv4 or ipv6, and sometimes edits bytes at offsets past the 20-byte IPv4 header.
 */
#include "netstack/tcp_header.hpp"

#include "packet_builder.hpp"

#include <gtest/gtest.h>

namespace vorn::netstack {
namespace {

using namespace testing;

TEST(TcpHeader, ReadsPortsSequenceAckAndPayloadOfBothFamilies) {
  // Flags 0x10 is ACK alone, so the segment neither opens nor closes, and its 1368 bytes of
  // payload keep it from being a bare acknowledgement.
  const auto v4 = readTcpHeader(ipv4(tcpSegment(40000, 7100, 0xfffffff0, 17, 0x10, 12, 1368, 4321)));
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->sourcePort, 40000);
  EXPECT_EQ(v4->destinationPort, 7100);
  EXPECT_EQ(v4->sequence, 0xfffffff0u);
  EXPECT_EQ(v4->acknowledgement, 17u);
  EXPECT_TRUE(v4->hasAck);
  EXPECT_EQ(v4->payloadLength, 1368u);
  EXPECT_EQ(v4->window, 4321);
  EXPECT_FALSE(v4->opensOrCloses);
  EXPECT_FALSE(v4->opens);
  EXPECT_FALSE(bareAcknowledgement(*v4));

  // Flags 0x02 is SYN alone: no ACK, and it counts as opening.
  const auto v6 = readTcpHeader(ipv6(tcpSegment(7100, 40000, 5, 9, 0x02, 20, 0)));
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->sourcePort, 7100);
  EXPECT_FALSE(v6->hasAck);
  EXPECT_TRUE(v6->opensOrCloses);
  EXPECT_TRUE(v6->opens);
  EXPECT_EQ(v6->payloadLength, 0u);
}

TEST(TcpHeader, ReadsSackBlocksAmongOtherOptions) {
  auto segment = tcpSegment(7100, 40000, 1, 1000, 0x10, 28, 0);
  // NOP, NOP, SACK with three blocks (26 bytes).
  const std::vector<std::uint8_t> options{1, 1, 5, 26, 0, 0, 0x10, 0, 0, 0, 0x20, 0, 0, 0, 0x30, 0, 0, 0, 0x40, 0,
                                          0xff, 0xff, 0xff, 0xf0, 0, 0, 0, 0x10};
  std::copy(options.begin(), options.end(), segment.begin() + 20);
  const auto header = readTcpHeader(ipv4(segment));
  ASSERT_TRUE(header);
  // A block whose end lies before its start past zero is kept as given, as the third one shows.
  ASSERT_EQ(header->sackCount, 3u);
  EXPECT_EQ(header->sack[0].start, 0x1000u);
  EXPECT_EQ(header->sack[0].end, 0x2000u);
  EXPECT_EQ(header->sack[1].start, 0x3000u);
  EXPECT_EQ(header->sack[2].start, 0xfffffff0u);
  EXPECT_EQ(header->sack[2].end, 0x10u);

  auto cut = segment;
  // Offset 20 + 3 is the SACK option's length byte, after the two NOPs.
  cut[20 + 3] = 40;  // a SACK option longer than the header: ignored
  EXPECT_EQ(readTcpHeader(ipv4(cut))->sackCount, 0u);
}

TEST(TcpHeader, PaddingAfterThePacketIsNotPayload) {
  auto packet = ipv4(tcpSegment(1, 2, 0, 0, 0x10, 0, 100));
  // The payload length must come from the IP header's length, not from the buffer size.
  packet.resize(packet.size() + 12, 0);  // the tunnel pads packets to a multiple of 16
  EXPECT_EQ(readTcpHeader(packet)->payloadLength, 100u);
}

TEST(TcpHeader, RefusesWhatIsNotAWholeTcpSegment) {
  const auto segment = tcpSegment(1, 2, 0, 0, 0x10, 0, 10);
  auto truncated = ipv4(segment);
  truncated.resize(30);
  auto badOffset = ipv4(segment);
  badOffset[20 + 12] = 0xf0;  // a 60-byte header in a 30-byte segment
  for (const auto& packet : {ipv4(segment, 17), ipv6(segment, 17), ipv6(segment, 0), ipv4(segment, 6, 0x2000),
                             truncated, badOffset, std::vector<std::uint8_t>{}, std::vector<std::uint8_t>{0x45}}) {
    EXPECT_FALSE(readTcpHeader(packet));
  }
}

TEST(TcpHeader, SequenceComparisonWraps) {
  // Order is modulo 2^32: 5 lies 21 past 0xfffffff0, so it counts as after it.
  EXPECT_TRUE(sequenceAtOrAfter(5, 0xfffffff0));
  EXPECT_FALSE(sequenceAtOrAfter(0xfffffff0, 5));
  EXPECT_TRUE(sequenceAtOrAfter(7, 7));
}

}  // namespace
}  // namespace vorn::netstack
