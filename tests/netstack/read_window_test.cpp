// A read's bytes count against the receive window until the reader comes
// back for more: what a stalled reader holds in its buffer and what lwIP
// holds for it stay within one window, however large the reader's pieces.
#include "packet_builder.hpp"
#include "scripted_peer.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace vorn::netstack::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t segment = 1000;
constexpr int ourWindowScale = 9;  // TCP_RCV_SCALE
// Edges read from a scaled window are rounded down to this.
constexpr std::int32_t scaleStep = 1 << ourWindowScale;

// `count` in-order segments from the peer, arriving together, waiting for the reader.
void deliverWaiting(ScriptedPeer& peer, std::uint32_t& next, int count) {
  peer.deliverTogether([&] {
    for (int i = 0; i < count; ++i, next += segment) peer.deliverSegment(ack, next, peer.ourIsn() + 1, 0xffff, {}, segment);
  });
}

// The right edge of the window that our latest acknowledgement offered,
// after one more segment from the peer has made us send one.
std::uint32_t offeredEdge(ScriptedPeer& peer, std::uint32_t& next) {
  peer.deliverSegment(ack, next, peer.ourIsn() + 1, 0xffff, {}, segment);
  next += segment;
  peer.advance(50ms);  // past any delayed acknowledgement
  const auto sent = peer.takeSent();
  EXPECT_FALSE(sent.empty());
  if (sent.empty()) return 0;
  return sent.back().acknowledgement + (static_cast<std::uint32_t>(sent.back().window) << ourWindowScale);
}

TEST(ReadWindow, AReadOpensTheWindowWhenTheReaderComesBack) {
  ScriptedPeer peer;
  ASSERT_TRUE(peer.connected());
  std::uint32_t next = peer.peerNext();
  deliverWaiting(peer, next, 40);  // less than one read takes
  const std::uint32_t before = offeredEdge(peer, next);

  // The reader takes all 41 and holds on to its buffer: the window stays where it was.
  peer.readOnce();
  EXPECT_EQ(peer.bytesRead(), 41u * segment);
  const std::uint32_t holding = offeredEdge(peer, next);
  EXPECT_LT(static_cast<std::int32_t>(holding - before), scaleStep);

  // It comes back for more: the window opens by at least what it took.
  peer.readOnce();
  EXPECT_EQ(peer.bytesRead(), 42u * segment);
  const std::uint32_t after = offeredEdge(peer, next);
  EXPECT_GE(static_cast<std::int32_t>(after - before), static_cast<std::int32_t>(41 * segment) - scaleStep);
  EXPECT_EQ(peer.bytesReadWrong(), 0u);
}

TEST(ReadWindow, AReadTakesAtMostAQuarterOfTheWindow) {
  ScriptedPeer peer;
  ASSERT_TRUE(peer.connected());
  // 200 segments wait in the first window (256 KiB), and the reader brings a
  // buffer for all of them.
  std::uint32_t next = peer.peerNext();
  deliverWaiting(peer, next, 200);
  peer.readOnce(256 << 10);
  EXPECT_EQ(peer.bytesRead(), std::size_t{64} << 10);
  // The rest comes to the next reads, in order.
  peer.startReading();
  EXPECT_EQ(peer.bytesRead(), 200u * segment);
  EXPECT_EQ(peer.bytesReadWrong(), 0u);
}

}  // namespace
}  // namespace vorn::netstack::testing
