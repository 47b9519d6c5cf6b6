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

struct PaceCase {
  const char* name;
  // Every this many ticks of 200 us the tunnel thread is busy for 2 ms, so
  // the wake-up due meanwhile comes late; 0: never.
  int busyEvery;
};

class PacerRate : public ::testing::TestWithParam<PaceCase> {};

// The payload that leaves is the model's rate, which counts payload: on time,
// and also when some wake-ups come late. Charged for headers, the pacer sent
// 3 % less than the rate; losing what a late wake-up found beyond the bucket,
// another few per cent. Every round then delivered less than the estimate,
// and the estimate sank from one round to the next.
TEST_P(PacerRate, SendsThePayloadRateTheModelSet) {
  const PaceCase& c = GetParam();
  boost::asio::io_context io;
  std::size_t payload = 0;
  auto pacer = std::make_shared<Pacer>(io.get_executor(), [&](std::span<const std::uint8_t> packet) {
    payload += readTcpHeader(packet)->payloadLength;
  });
  // No acknowledgement arrives, so the rate stays the model's first one.
  const double rate = RateModel(Clock::now()).pacingRate();
  const auto start = Clock::now();
  for (std::uint32_t i = 0; i < 8000; ++i) {
    const auto packet = ipv4(tcpSegment(port, peer, 1000 + i * 1400, 1, ack, 0, 1400));
    pacer->submit(packet, readTcpHeader(packet));
  }
  for (int tick = 1; tick <= 1000; ++tick) {
    elapse(io, std::chrono::microseconds(200));
    if (c.busyEvery > 0 && tick % c.busyEvery == 0) Clock::advance(std::chrono::milliseconds(2));
  }
  const double expected = rate * std::chrono::duration<double>(Clock::now() - start).count();
  ASSERT_LT(expected, 8000 * 1400);  // data waited all along
  EXPECT_NEAR(static_cast<double>(payload) / expected, 1.0, 0.01);
}

INSTANTIATE_TEST_SUITE_P(Cases, PacerRate, ::testing::Values(PaceCase{"OnTime", 0}, PaceCase{"LateWakeUps", 50}),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

struct RoundCase {
  const char* name;
  // Packets submitted per millisecond: 60 (84 MB/s) is more than the first
  // rate lets leave, so packets wait; 5 (7 MB/s) leave at once.
  int packetsPerMs;
  bool windowGrows;
};

class PacerRounds : public ::testing::TestWithParam<RoundCase> {};

// The connection reports itself out of data at every acknowledgement, as one
// whose writer hands data over in large pieces does between pieces. While
// packets wait here, the pace held the rounds back, so they measure the path
// and start-up grows the window; counted as limited by the writer, they froze
// the model at its first rate. With nothing waiting, the writer set the pace
// and the window stays.
TEST_P(PacerRounds, RoundsWhosePacketsWaitedMeasureThePath) {
  const RoundCase& c = GetParam();
  boost::asio::io_context io;
  std::size_t sentBytes = 0;
  auto pacer = std::make_shared<Pacer>(io.get_executor(), [&](std::span<const std::uint8_t> packet) {
    sentBytes += readTcpHeader(packet)->payloadLength;
  });
  std::uint32_t sequence = 1000;
  auto submit = [&] {
    const auto packet = ipv4(tcpSegment(port, peer, sequence, 1, ack, 0, 1400));
    pacer->submit(packet, readTcpHeader(packet));
    sequence += 1400;
  };
  submit();  // the probe: a round trip of 10 ms
  elapse(io, std::chrono::milliseconds(10));
  pacer->inbound(*readTcpHeader(ipv4(tcpSegment(peer, port, 1, sequence, ack, 0, 0))));
  const std::size_t before = pacer->congestionWindow().value();

  std::size_t acknowledged = sentBytes;
  for (int ms = 0; ms < 200; ++ms) {
    for (int i = 0; i < c.packetsPerMs; ++i) submit();
    elapse(io, std::chrono::milliseconds(1));
    pacer->acknowledged(sentBytes - acknowledged, true);
    acknowledged = sentBytes;
  }
  // What waits beyond a window comes off the window: let the queue drain.
  for (int ms = 0; ms < 1000; ++ms) elapse(io, std::chrono::milliseconds(1));
  EXPECT_EQ(pacer->congestionWindow().value() > 2 * before, c.windowGrows);
}

INSTANTIATE_TEST_SUITE_P(Cases, PacerRounds,
                         ::testing::Values(RoundCase{"PacketsWait", 60, true}, RoundCase{"NothingWaits", 5, false}),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

}  // namespace
}  // namespace vorn::netstack
