// Segments that any host behind the peer can send into a live connection, or
// into the handshake: the network must neither stop nor misbehave. The peer
// is scripted (scripted_peer.hpp), so each case is one exact input.
#include "base/counters.hpp"
#include "netstack/sack_recovery.hpp"
#include "packet_builder.hpp"
#include "scripted_peer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>

namespace vorn::netstack::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t mss = 1380;  // what the scripted peer announces, and MTU 1420 allows
constexpr std::uint8_t rst = 0x04;

bool allAtMost(const std::vector<std::size_t>& sizes, std::size_t limit) {
  return std::ranges::all_of(sizes, [&](std::size_t size) { return size <= limit; });
}

// Puts data of ours in flight, past the first window: the first
// acknowledgement times a round trip, which opens the window.
void putInFlight(ScriptedPeer& peer) {
  peer.write(200 * 1024);
  peer.advance(10ms);
  peer.deliverSegment(ack, peer.peerNext(), peer.ourIsn() + 1 + mss, 0xffff);
  peer.advance(50ms);
}

// An MSS option outside a SYN once shrank the MSS below the segments already
// queued, and the next write failed lwIP's "mss_local is too small"
// assertion, ending the process.
TEST(HostileSegment, AnMssOptionOutsideTheHandshakeChangesNothing) {
  for (const std::uint16_t announced : {1, 64, 536, 9000}) {
    SCOPED_TRACE(announced);
    ScriptedPeer peer;
    ASSERT_TRUE(peer.connected());
    peer.write(400 * 1024);
    ASSERT_FALSE(peer.takeDataSizes().empty());
    const std::uint8_t option[] = {2, 4, static_cast<std::uint8_t>(announced >> 8), static_cast<std::uint8_t>(announced)};
    peer.deliverSegment(ack, peer.peerNext(), peer.ourIsn() + 1 + mss, 0xffff, option);
    peer.deliverSegment(ack, peer.peerNext(), peer.sentEnd(), 0xffff);
    peer.advance(50ms);  // the pacer's turn
    const auto sizes = peer.takeDataSizes();
    ASSERT_FALSE(sizes.empty());
    EXPECT_TRUE(allAtMost(sizes, mss));
    EXPECT_EQ(*std::ranges::max_element(sizes), mss);
  }
}

// A SYN-ACK announcing a tiny MSS gets segments of the floor's size (536),
// not a flood of tiny ones.
TEST(HostileSegment, ATinyMssFromTheHandshakeIsRaisedToTheFloor) {
  for (const bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    ScriptedPeer::Options options;
    options.v6 = v6;
    options.synAckOptions = {2, 4, 0, 8, 1, 3, 3, 7, 4, 2, 1, 1};
    ScriptedPeer peer(options);
    ASSERT_TRUE(peer.connected());
    peer.write(16 * 1024);
    const auto sizes = peer.takeDataSizes();
    ASSERT_FALSE(sizes.empty());
    EXPECT_EQ(sizes.front(), 536u);
    EXPECT_TRUE(allAtMost(sizes, 536));
  }
}

// An option kind in the header's last byte has its length byte outside the
// header: lwIP read it from past the packet (caught by AddressSanitizer).
// Parsing stops there; the handshake itself stands.
TEST(HostileSegment, AnOptionWithoutRoomForItsLengthEndsParsing) {
  for (const std::uint8_t kind : {2, 3, 4, 5, 8, 254}) {
    for (const bool v6 : {false, true}) {
      SCOPED_TRACE(std::to_string(kind) + (v6 ? " IPv6" : " IPv4"));
      ScriptedPeer::Options options;
      options.v6 = v6;
      options.synAckOptions = {1, 1, 1, 1, 1, 1, 1, kind};
      ScriptedPeer peer(options);
      ASSERT_TRUE(peer.connected());
      peer.write(4096);
      // Without a usable MSS option the MSS is lwIP's default, capped by the MTU.
      const auto sizes = peer.takeDataSizes();
      ASSERT_FALSE(sizes.empty());
      EXPECT_TRUE(allAtMost(sizes, mss));
    }
  }
}

// A retransmission timeout while the peer's window is closed puts what was
// in flight back among lwIP's unsent segments and starts its persist timer.
// An acknowledgement of all of it (the window still closed) once left that
// timer running with nothing to send; its next tick failed an lwIP assertion.
TEST(HostileSegment, EverythingAcknowledgedWhileTheWindowIsClosedAfterATimeout) {
  for (const bool finished : {false, true}) {
    SCOPED_TRACE(finished ? "after our FIN" : "in the middle of the stream");
    ScriptedPeer peer;
    ASSERT_TRUE(peer.connected());
    peer.write(3 * mss);
    if (finished) peer.closeWrite();
    peer.advance(10ms);
    const std::uint32_t end = peer.sentEnd();
    ASSERT_GT(end, peer.ourIsn() + 1);
    peer.deliverSegment(ack, peer.peerNext(), peer.ourIsn() + 1, 0);
    peer.advance(4s);  // past the retransmission timeout
    peer.deliverSegment(ack, peer.peerNext(), end, 0);
    peer.advance(2s);  // the persist timer's ticks

    peer.deliverSegment(ack, peer.peerNext(), end, 0xffff);
    peer.takeDataSizes();
    if (finished) continue;
    peer.write(2 * mss);
    peer.advance(10ms);
    EXPECT_EQ(peer.takeDataSizes(), (std::vector<std::size_t>{mss, mss}));
  }
}

// SACK blocks count only on an acknowledgement that lwIP took for the
// connection. Those of a packet from another address with the connection's
// ports, or of one acknowledging what was never sent (or what was long
// acknowledged), once made the connection resend what they showed missing.
TEST(HostileSegment, SackBlocksCountOnlyOnAnAcknowledgementTheConnectionTook) {
  struct Case {
    std::string name;
    std::array<std::uint8_t, 4> source;
    std::int64_t acknowledgementShift;  // from the real acknowledged point
    bool resends;
  };
  const Case cases[] = {
      {"from the peer", {10, 0, 0, 1}, 0, true},
      {"from another address", {10, 0, 0, 9}, 0, false},
      {"acknowledging what was never sent", {10, 0, 0, 1}, 1 << 20, false},
      {"behind the acknowledged point", {10, 0, 0, 1}, -2000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer;
    ASSERT_TRUE(peer.connected());
    putInFlight(peer);
    const std::uint32_t acknowledged = peer.peerAcknowledged();
    ASSERT_GT(peer.sentEnd() - acknowledged, 8 * mss);
    peer.takeSent();

    // The segment at the acknowledged point is missing; all after it arrived.
    auto packet = ipv4(sackSegment(ScriptedPeer::peerPort, peer.ourPort(), peer.peerNext(),
                                   acknowledged + static_cast<std::uint32_t>(c.acknowledgementShift),
                                   {{acknowledged + mss, peer.sentEnd()}}, 0xffff));
    std::ranges::copy(c.source, packet.begin() + 12);
    const std::uint8_t us[] = {10, 0, 0, 2};
    std::ranges::copy(us, packet.begin() + 16);
    packet[8] = 64;
    peer.deliverPacket(packet);
    peer.advance(5ms);
    const auto sent = peer.takeSent();
    const bool resent = std::ranges::any_of(
        sent, [&](const TcpHeader& header) { return header.payloadLength > 0 && header.sequence == acknowledged; });
    EXPECT_EQ(resent, c.resends);
  }
}

// SACK blocks that each name a new scrap of the flight: the scoreboard keeps
// at most its bound of ranges and leaves the rest out. Every block once
// stayed, and each acknowledgement sorted them all again.
TEST(HostileSegment, SackBlocksNamingEverNewScrapsAreHeldWithinABound) {
  ScriptedPeer peer;
  ASSERT_TRUE(peer.connected());
  putInFlight(peer);
  const std::uint32_t acknowledged = peer.peerAcknowledged();
  const std::uint32_t flight = peer.sentEnd() - acknowledged;
  constexpr std::uint32_t perAck = 4;
  // One byte in every two above the acknowledgement, four blocks at a time.
  ASSERT_GT(flight / 2, 2 * SackRecovery::maxRanges);
  const auto ignoredBefore = counters::net().sackBlocksIgnored.value();
  std::size_t named = 0;
  for (std::uint32_t offset = 2; offset + 2 * perAck <= flight; offset += 2 * perAck) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> blocks;
    for (std::uint32_t i = 0; i < perAck; ++i) {
      blocks.emplace_back(acknowledged + offset + 2 * i, acknowledged + offset + 2 * i + 1);
    }
    peer.deliverSack(acknowledged, blocks);
    named += perAck;
    if (named <= SackRecovery::maxRanges) {
      ASSERT_EQ(counters::net().sackBlocksIgnored.value(), ignoredBefore) << "left out within the bound";
    }
  }
  EXPECT_EQ(counters::net().sackBlocksIgnored.value() - ignoredBefore, named - SackRecovery::maxRanges);
  // Everything acknowledged: the connection sends on.
  peer.takeDataSizes();
  peer.deliverSegment(ack, peer.peerNext(), peer.sentEnd(), 0xffff);
  peer.advance(50ms);
  EXPECT_FALSE(peer.takeDataSizes().empty());
}

// Segments out of place in a connection with data in flight both ways: each
// is dropped, answered or taken as TCP says, and the connection then carries
// on as if it had not come.
TEST(HostileSegment, SegmentsOutOfPlaceLeaveTheConnectionWorking) {
  struct Case {
    std::string name;
    std::function<void(ScriptedPeer&)> send;
  };
  const std::uint8_t scale14[] = {3, 3, 14, 1};
  const std::uint8_t sackPermitted[] = {4, 2, 1, 1};
  const std::uint8_t badLengths[] = {5, 1, 8, 0, 30, 40, 1, 1};
  const std::vector<Case> cases = {
      {"SACK blocks beyond what was sent",
       [](ScriptedPeer& p) { p.deliverSack(p.peerAcknowledged(), {{p.sentEnd() + 1000, p.sentEnd() + 5000}}); }},
      {"SACK blocks below the acknowledgement",
       [](ScriptedPeer& p) { p.deliverSack(p.peerAcknowledged(), {{p.ourIsn() - 5000, p.peerAcknowledged()}}); }},
      {"SACK blocks reversed and empty",
       [](ScriptedPeer& p) {
         const std::uint32_t a = p.peerAcknowledged();
         p.deliverSack(a, {{a + 3 * mss, a + mss}, {a + mss, a + mss}, {a + 2 * mss, a + 2 * mss + 1}});
       }},
      {"SACK blocks spanning the whole sequence space",
       [](ScriptedPeer& p) {
         const std::uint32_t a = p.peerAcknowledged();
         p.deliverSack(a, {{a + 1, a}, {a + 0x80000000u, a + 0x7fffffffu}, {0, 0xffffffffu}});
       }},
      {"the same SACK block many times over",
       [](ScriptedPeer& p) {
         const std::uint32_t a = p.peerAcknowledged();
         for (int i = 0; i < 20; ++i) p.deliverSack(a, {{a + mss, a + 4 * mss}});
       }},
      {"an acknowledgement of data never sent",
       [](ScriptedPeer& p) { p.deliverSegment(ack, p.peerNext(), p.sentEnd() + 100000, 0xffff); }},
      {"an acknowledgement far behind",
       [](ScriptedPeer& p) { p.deliverSegment(ack, p.peerNext(), p.ourIsn() - 100000, 0xffff); }},
      {"a closed window, then a huge one",
       [](ScriptedPeer& p) {
         p.deliverSegment(ack, p.peerNext(), p.peerAcknowledged(), 0);
         p.advance(200ms);
         p.deliverSegment(ack, p.peerNext(), p.peerAcknowledged(), 0xffff);
       }},
      {"window options outside the handshake",
       [&](ScriptedPeer& p) {
         p.deliverSegment(ack, p.peerNext(), p.peerAcknowledged(), 1, scale14);
         p.deliverSegment(ack, p.peerNext(), p.peerAcknowledged(), 0xffff, sackPermitted);
       }},
      {"options with impossible lengths",
       [&](ScriptedPeer& p) { p.deliverSegment(ack, p.peerNext(), p.peerAcknowledged(), 0xffff, badLengths); }},
      {"a SYN in the connection", [](ScriptedPeer& p) { p.deliverSegment(syn, p.peerNext() + 7, 0, 0xffff); }},
      {"a SYN-ACK in the connection",
       [](ScriptedPeer& p) { p.deliverSegment(syn | ack, ScriptedPeer::peerIsn, p.ourIsn() + 1, 0xffff); }},
      {"a FIN out of window",
       [](ScriptedPeer& p) { p.deliverSegment(fin | ack, p.peerNext() + 0x40000000u, p.peerAcknowledged(), 0xffff); }},
      {"a FIN ahead of a gap",
       [](ScriptedPeer& p) { p.deliverSegment(fin | ack, p.peerNext() + 5000, p.peerAcknowledged(), 0xffff, {}, 100); }},
      {"data far out of window",
       [](ScriptedPeer& p) { p.deliverSegment(ack, p.peerNext() + 0x70000000u, p.peerAcknowledged(), 0xffff, {}, 1000); }},
      {"data before the window",
       [](ScriptedPeer& p) { p.deliverSegment(ack, p.peerNext() - 3000, p.peerAcknowledged(), 0xffff, {}, 1000); }},
      {"a reset out of window",
       [](ScriptedPeer& p) { p.deliverSegment(rst | ack, p.peerNext() + 0x10000000u, p.peerAcknowledged(), 0); }},
      {"a segment without ACK", [](ScriptedPeer& p) { p.deliverSegment(0, p.peerNext(), 0, 0xffff, {}, 500); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer;
    ASSERT_TRUE(peer.connected());
    peer.startReading();
    // Data in flight both ways: ours unacknowledged, some of the peer's read.
    peer.write(200 * 1024);
    peer.deliverSegment(ack, peer.peerNext(), peer.ourIsn() + 1 + 2 * mss, 0xffff, {}, 1000);
    ASSERT_EQ(peer.bytesRead(), 1000u);

    c.send(peer);
    peer.advance(100ms);

    // The peer acknowledges everything and sends more: both directions go on.
    const std::size_t readBefore = peer.bytesRead();
    peer.deliverSegment(ack, peer.peerNext(), peer.sentEnd(), 0xffff, {}, 700);
    EXPECT_EQ(peer.bytesRead(), readBefore + 700);
    peer.takeDataSizes();
    peer.write(64 * 1024);
    peer.deliverSegment(ack, peer.peerNext(), peer.sentEnd(), 0xffff);
    peer.advance(50ms);
    const auto sizes = peer.takeDataSizes();
    EXPECT_FALSE(sizes.empty());
    EXPECT_TRUE(allAtMost(sizes, mss));
  }
}

}  // namespace
}  // namespace vorn::netstack::testing
