// The pacer's queue when many connections send at once through a slow
// tunnel thread: what may wait in it, and what never should.
#include "netstack/pacer.hpp"

#include "packet_builder.hpp"
#include "scripted_peer.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <algorithm>

namespace vorn::netstack {
namespace {

using namespace testing;

constexpr std::uint16_t peer = 443;
constexpr std::uint8_t rst = 0x04;

struct SmallPacket {
  const char* name;
  std::vector<std::uint8_t> packet;
  bool leavesAtOnce;
};

// While data waits its turn, an acknowledgement of the peer's data goes at
// once: queued behind seconds of our data, it left the peer's first flight
// unacknowledged until the peer's retransmission timer had backed off to
// minutes. Other small packets keep their place in the stream.
TEST(PacerQueue, OnlyBareAcknowledgementsOvertakeWaitingData) {
  const SmallPacket cases[] = {
      {"bare acknowledgement", ipv4(tcpSegment(40001, peer, 1, 5000, ack, 0, 0, 512)), true},
      {"acknowledgement with SACK blocks", ipv4(sackSegment(40001, peer, 1, 5000, {{6000, 7000}}, 512)), true},
      {"bare acknowledgement over IPv6", ipv6(tcpSegment(40001, peer, 1, 5000, ack, 0, 0, 512)), true},
      {"SYN", ipv4(tcpSegment(40002, peer, 1, 0, syn, 0, 0, 512)), false},
      {"FIN", ipv4(tcpSegment(40001, peer, 1, 5000, fin | ack, 0, 0, 512)), false},
      {"reset", ipv4(tcpSegment(40001, peer, 1, 5000, rst | ack, 0, 0, 512)), false},
      {"small data", ipv4(tcpSegment(40001, peer, 1, 5000, ack, 0, 10, 512)), false},
      {"not TCP", ipv4(std::vector<std::uint8_t>(30, 0), 17), false},
  };
  for (const auto& small : cases) {
    SCOPED_TRACE(small.name);
    boost::asio::io_context io;
    std::vector<std::vector<std::uint8_t>> sent;
    auto pacer = std::make_shared<Pacer>(
        io.get_executor(), [&](std::span<const std::uint8_t> packet) { sent.emplace_back(packet.begin(), packet.end()); });
    // The first segments leave on the bucket's credit; the rest wait, as the
    // clock stands still.
    for (std::uint32_t i = 0; i < 64; ++i) {
      const auto data = ipv4(tcpSegment(40000, peer, 1000 + 1400 * i, 1, ack, 0, 1400));
      pacer->submit(data, readTcpHeader(data));
    }
    const std::size_t before = sent.size();
    ASSERT_LT(before, 64u);
    pacer->submit(small.packet, readTcpHeader(small.packet));
    const bool left = sent.size() == before + 1 && sent.back() == small.packet;
    EXPECT_EQ(left, small.leavesAtOnce);
    pacer->close();
  }
}

// The same through lwIP and our acknowledgement thinning: a connection whose
// own data waits in the pacer acknowledges the peer's data at once.
TEST(PacerQueue, TheAcknowledgementOfThePeersDataLeavesWhileOurDataWaits) {
  using namespace std::chrono_literals;
  constexpr std::uint32_t mss = 1380;  // what the scripted peer announces
  ScriptedPeer scripted;
  ASSERT_TRUE(scripted.connected());
  // A round trip timed by the first acknowledgement opens a window of
  // segments that the pacer cannot send at once.
  scripted.write(4 << 20);
  scripted.advance(10ms);
  scripted.deliverSack(scripted.ourIsn() + 1 + mss, {});
  scripted.takeSent();
  scripted.takeDataSizes();
  const std::uint32_t peerData = scripted.peerNext();
  for (std::uint32_t at = peerData; at != peerData + 2 * mss; at += mss) {
    scripted.deliverSegment(ack, at, scripted.peerAcknowledged(), 0xffff, {}, mss);
  }
  scripted.advance(1ms);
  const auto sent = scripted.takeSent();
  EXPECT_TRUE(std::ranges::any_of(sent, [&](const TcpHeader& header) {
    return header.hasAck && header.acknowledgement == peerData + 2 * mss;
  }));
  // Our data had indeed been waiting: with nothing more acknowledged, it
  // goes on leaving afterwards.
  scripted.takeDataSizes();
  scripted.advance(20ms);
  EXPECT_FALSE(scripted.takeDataSizes().empty());
}

// Every connection is given the whole window, and all of them queue here:
// two hundred at once queued tens of thousands of packets, and lwIP resent,
// on its timer, packets that had never left. What waits beyond a window's
// worth is taken off each connection's window, down to a few segments, and
// given back as the queue drains.
TEST(PacerQueue, WhatWaitsBeyondAWindowComesOffEachConnectionsWindow) {
  boost::asio::io_context io;
  std::size_t sentBytes = 0;
  auto pacer = std::make_shared<Pacer>(io.get_executor(), [&](std::span<const std::uint8_t> packet) {
    sentBytes += packet.size();
  });
  auto elapse = [&](Clock::duration step) {
    Clock::advance(step);
    io.restart();
    io.poll();
  };
  // One round trip timed, so that there is a window.
  const auto probe = ipv4(tcpSegment(39999, peer, 1000, 1, ack, 0, 1400));
  pacer->submit(probe, readTcpHeader(probe));
  elapse(std::chrono::milliseconds(2));
  pacer->inbound(*readTcpHeader(ipv4(tcpSegment(peer, 39999, 1, 2400, ack, 0, 0))));
  ASSERT_TRUE(pacer->congestionWindow());
  const std::size_t whole = *pacer->congestionWindow();

  // Full-sized segments of many connections, the clock standing still.
  std::size_t submittedBytes = sentBytes;
  std::uint16_t connection = 40000;
  auto queueUpTo = [&](std::size_t bytes) {
    while (submittedBytes - sentBytes < bytes) {
      const auto data = ipv4(tcpSegment(connection++, peer, 1, 1, ack, 0, 1400));
      pacer->submit(data, readTcpHeader(data));
      submittedBytes += data.size();
    }
    return submittedBytes - sentBytes;
  };
  queueUpTo(whole / 2);
  EXPECT_EQ(*pacer->congestionWindow(), whole);
  const std::size_t queued = queueUpTo(whole + whole / 2);
  EXPECT_EQ(*pacer->congestionWindow(), whole - (queued - whole));
  queueUpTo(3 * whole);
  EXPECT_EQ(*pacer->congestionWindow(), 4u * 1500);

  for (int i = 0; i < 100; ++i) elapse(std::chrono::milliseconds(1));
  EXPECT_EQ(submittedBytes, sentBytes);
  EXPECT_EQ(*pacer->congestionWindow(), whole);
  pacer->close();
}

// An echo request of `size` bytes (ICMP header included) from the scripted
// peer's address to ours.
std::vector<std::uint8_t> echoRequest(bool v6, std::size_t size) {
  std::vector<std::uint8_t> icmp(size, 0x5a);
  icmp[0] = v6 ? 128 : 8;
  icmp[1] = icmp[2] = icmp[3] = 0;  // checksums are not checked: the tunnel authenticates
  auto packet = v6 ? ipv6(icmp, 58) : ipv4(icmp, 1);
  if (v6) {
    packet[7] = 64;
    packet[8] = packet[24] = 0xfd;
    packet[23] = 1;
    packet[39] = 2;
  } else {
    packet[8] = 64;
    const std::uint8_t addresses[] = {10, 0, 0, 1, 10, 0, 0, 2};
    std::ranges::copy(addresses, packet.begin() + 12);
  }
  return packet;
}

// What waits here without TCP data (an answer to a ping, a reset) once
// waited however much of it came: a host behind the peer that pinged faster
// than the pace grew the queue without end, and every connection's data
// waited behind the answers. Past a bound such packets are dropped.
TEST(PacerQueue, AnswersToAPingFloodWaitWithinABound) {
  using namespace std::chrono_literals;
  for (const bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    ScriptedPeer scripted;
    ASSERT_TRUE(scripted.connected());
    const auto request = echoRequest(v6, 1360);
    scripted.deliverTogether([&] {
      for (int i = 0; i < 2000; ++i) scripted.deliverPacket(request);
    });
    // The connection's data leaves behind at most the bounded queue.
    scripted.write(64 * 1024);
    scripted.advance(50ms);
    EXPECT_FALSE(scripted.takeDataSizes().empty());
    scripted.advance(10s);
    // The bucket's credit and the bound: about 80 answers of this size.
    EXPECT_GT(scripted.otherPacketsSent(), 40u);
    EXPECT_LT(scripted.otherPacketsSent(), 100u);
  }
}

}  // namespace
}  // namespace vorn::netstack
