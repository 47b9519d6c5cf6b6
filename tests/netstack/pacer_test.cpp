#include "netstack/pacer.hpp"

#include "packet_builder.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

namespace vorn::netstack {
namespace {

using namespace testing;

constexpr std::uint16_t port = 40000, peer = 443;

// Moves the network's clock on and runs what became due: no test here waits
// for real time, so none depends on how fast the machine is.
void elapse(boost::asio::io_context& io, Clock::duration step) {
  Clock::advance(step);
  io.restart();
  io.poll();
}

// A round trip is timed by an acknowledgement of a packet's data, not by one
// that shows the data had arrived before the packet was sent.
TEST(Pacer, TimesRoundTripsOnlyByAcknowledgementsThatCanAnswerTheProbe) {
  boost::asio::io_context io;
  int sent = 0;
  auto pacer = std::make_shared<Pacer>(io.get_executor(), [&](std::span<const std::uint8_t>) { ++sent; });
  // Each packet leaves at once or after its pacing delay of about 0.1 ms.
  auto data = [&](std::uint32_t sequence) {
    const auto packet = ipv4(tcpSegment(port, peer, sequence, 1, ack, 0, 1400));
    pacer->submit(packet, readTcpHeader(packet));
    elapse(io, std::chrono::milliseconds(2));
  };
  auto acknowledge = [&](std::uint32_t upTo) {
    pacer->inbound(*readTcpHeader(ipv4(tcpSegment(peer, port, 1, upTo, ack, 0, 0))));
  };

  data(1000);  // the probe
  data(2400);
  acknowledge(2'000'000);  // far beyond all that was sent since
  EXPECT_FALSE(pacer->congestionWindow());

  data(3800);  // the next probe
  acknowledge(5200);
  EXPECT_TRUE(pacer->congestionWindow());
  EXPECT_EQ(sent, 3);
}

// lwIP may resend data whose first copy still waits for its turn here (its
// retransmission timer runs from when it handed the data over). Only the
// resend goes: the first copy would repeat it, and could time a round trip
// by an acknowledgement that the resend earned.
TEST(Pacer, AResendReplacesTheFirstCopyStillWaiting) {
  boost::asio::io_context io;
  std::vector<std::uint32_t> sequences;
  auto pacer = std::make_shared<Pacer>(io.get_executor(), [&](std::span<const std::uint8_t> packet) {
    sequences.push_back(readTcpHeader(packet)->sequence);
  });
  auto submit = [&](std::uint32_t sequence) {
    const auto packet = ipv4(tcpSegment(port, peer, sequence, 1, ack, 0, 1400));
    pacer->submit(packet, readTcpHeader(packet));
  };
  submit(1000);  // leaves at once; the next ones wait for the rate (the clock stands still)
  submit(2400);
  submit(3800);
  submit(2400);  // the resend
  EXPECT_EQ(sequences, (std::vector<std::uint32_t>{1000}));
  elapse(io, std::chrono::milliseconds(20));
  EXPECT_EQ(sequences, (std::vector<std::uint32_t>{1000, 2400, 3800}));
}

}  // namespace
}  // namespace vorn::netstack
