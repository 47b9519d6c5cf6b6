// Sending behind a long flight: lwIP appends each sent segment at the end of
// its unacknowledged queue, which it once found by walking the queue from the
// front on every send (patches/lwip-tcp-unacked-tail.patch; the count of
// entries walked comes from patches/lwip-tcp-send-counters.patch). The peer
// is scripted (scripted_peer.hpp), so each run is the same.
#include "base/counters.hpp"
#include "packet_builder.hpp"
#include "scripted_peer.hpp"

#include <gtest/gtest.h>

#include <utility>

namespace vorn::netstack::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t mss = 1380;  // what the scripted peer announces

// Writes `bytes` and opens a flight of more than fifty segments, whose first
// acknowledgement has timed a round trip of about 10 ms and opened the window.
void openLongFlight(ScriptedPeer& peer, std::uint32_t bytes) {
  peer.write(bytes);
  peer.advance(10ms);
  peer.deliverSack(peer.ourIsn() + 1 + mss, {});
  peer.advance(50ms);
  peer.takeSent();
  ASSERT_GT(peer.sentEnd() - peer.peerAcknowledged(), 50 * mss);
}

TEST(UnackedTail, SendingBehindALongFlightDoesNotWalkIt) {
  ScriptedPeer peer;
  ASSERT_TRUE(peer.connected());
  openLongFlight(peer, 4 << 20);
  const std::uint64_t walkedBefore = counters::net().unackedWalked.value();
  // Each acknowledgement of one segment lets new ones out behind the flight;
  // the walk from the front visited every segment in flight for each.
  constexpr int acknowledgements = 200;
  std::size_t sent = 0;
  for (int i = 0; i < acknowledgements; ++i) {
    peer.deliverSack(peer.peerAcknowledged() + mss, {});
    peer.advance(1ms);
    sent += peer.takeDataSizes().size();
  }
  ASSERT_GE(sent, static_cast<std::size_t>(acknowledgements));
  EXPECT_LE(counters::net().unackedWalked.value() - walkedBefore, 10u);
}

// SACK recovery takes segments out of the middle of the queue and a tail
// probe takes its last one; the queue's end must follow, or the next segment
// sent would be linked behind one that left. Every byte written still goes
// out in order and is acknowledged, and sending stays cheap afterwards.
TEST(UnackedTail, ResendsFromTheMiddleAndTheEndKeepTheQueueWhole) {
  ScriptedPeer peer;
  ASSERT_TRUE(peer.connected());
  // Small enough that the writer has nothing left once the first window
  // reopens: a tail probe waits until all was sent.
  constexpr std::uint32_t written = 400 * 1024;
  openLongFlight(peer, written);
  const std::uint32_t front = peer.peerAcknowledged();
  const std::uint32_t end = peer.sentEnd();
  // The first segment and one in the middle are lost; everything else up to
  // the flight's last segment arrived, and that one is lost too.
  const std::uint32_t lostA = front;
  const std::uint32_t lostB = front + 20 * mss;
  peer.deliverSack(front, {{lostA + mss, lostB}, {lostB + mss, end - mss}});
  peer.advance(5ms);
  std::vector<std::uint32_t> resent;
  std::uint32_t last = 0;  // where the last segment sent so far starts
  for (const TcpHeader& header : peer.takeSent()) {
    if (header.payloadLength == 0) continue;
    if (sequenceAtOrAfter(end - mss, header.sequence)) resent.push_back(header.sequence);
    last = header.sequence;
  }
  EXPECT_EQ(resent, (std::vector<std::uint32_t>{lostA, lostB}));
  ASSERT_TRUE(sequenceAtOrAfter(last, end)) << "the SACKed data made room for new";

  // The resends and everything but the last two segments sent arrive,
  // which ends the recovery; so again for what that lets out, until all
  // that was written has gone. Then nothing more arrives, and after a quiet
  // spell the tail probe resends the last segment (well before lwIP's
  // retransmission timeout), taking it from behind the other one.
  const std::uint32_t final = peer.ourIsn() + 1 + written;
  std::uint32_t previous = last;  // where the segment before the last starts
  for (int round = 0; round < 1000 && !(peer.sentEnd() == final && peer.peerAcknowledged() == previous); ++round) {
    peer.deliverSack(previous, {});
    for (bool sending = true; sending;) {  // what the window lets out is paced
      sending = false;
      peer.advance(5ms);
      for (const TcpHeader& header : peer.takeSent()) {
        if (header.payloadLength == 0) continue;
        previous = std::exchange(last, header.sequence);
        sending = true;
      }
    }
  }
  ASSERT_EQ(peer.sentEnd(), final);
  peer.advance(150ms);
  bool probed = false;
  for (const TcpHeader& header : peer.takeSent()) probed = probed || (header.payloadLength > 0 && header.sequence == last);
  EXPECT_TRUE(probed);

  // More data after the probe goes out behind it, in order, and everything
  // is acknowledged as it goes.
  constexpr std::uint32_t more = 200 * 1024;
  peer.write(more);
  const std::uint64_t walkedBefore = counters::net().unackedWalked.value();
  std::uint32_t expectedNext = final;
  for (int round = 0; round < 10000 && peer.peerAcknowledged() != final + more; ++round) {
    peer.deliverSack(peer.sentEnd(), {});
    peer.advance(1ms);
    for (const TcpHeader& header : peer.takeSent()) {
      if (header.payloadLength == 0) continue;
      ASSERT_EQ(header.sequence, expectedNext) << "out of order or resent after recovery";
      expectedNext = header.sequence + static_cast<std::uint32_t>(header.payloadLength);
    }
  }
  EXPECT_EQ(peer.peerAcknowledged(), final + more);
  EXPECT_EQ(peer.bytesWritten(), written + more);
  EXPECT_LE(counters::net().unackedWalked.value() - walkedBefore, 200u);
}

}  // namespace
}  // namespace vorn::netstack::testing
