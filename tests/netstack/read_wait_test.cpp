// Waiting for a tunnel stream to have something to read, without a buffer:
// what completes the wait, and that a reader who waits has let go of what it
// read, so the window opens for it.
#include "packet_builder.hpp"
#include "scripted_peer.hpp"

#include <boost/asio/error.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vorn::netstack::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t segment = 1000;
constexpr std::uint8_t rst = 0x04;
constexpr int ourWindowScale = 9;  // TCP_RCV_SCALE
constexpr std::int32_t scaleStep = 1 << ourWindowScale;

struct Wait {
  std::optional<ErrorCode> ended;
  void start(ScriptedPeer& peer) {
    peer.conn().async_wait_readable([this](ErrorCode ec) { ended = ec; });
  }
};

// What a read returns once the wait is over.
struct ReadResult {
  ErrorCode error;
  std::size_t size = 0;
};

ReadResult readNow(ScriptedPeer& peer) {
  std::vector<char> buffer(64 * 1024);
  std::optional<ReadResult> result;
  peer.conn().async_read_some(asio::buffer(buffer),
                              [&](ErrorCode ec, std::size_t n) { result = ReadResult{ec, n}; });
  peer.settle();
  EXPECT_TRUE(result) << "a read after the wait waited";
  return result.value_or(ReadResult{asio::error::would_block, 0});
}

TEST(ReadWait, CompletesOnceAReadWouldNotWait) {
  struct Case {
    std::string name;
    // Runs while the wait is pending (before it, when `before` is set).
    std::function<void(ScriptedPeer&, std::uint32_t next)> event;
    bool before;
    ErrorCode waitEnds;
    ErrorCode readEnds;
    std::size_t readSize;
  };
  const auto data = [](ScriptedPeer& p, std::uint32_t next) {
    p.deliverSegment(ack, next, p.ourIsn() + 1, 0xffff, {}, segment);
  };
  const std::vector<Case> cases = {
      {"bytes that arrive while it waits", data, false, {}, {}, segment},
      {"bytes already there", data, true, {}, {}, segment},
      {"the peer's end",
       [](ScriptedPeer& p, std::uint32_t next) { p.deliverSegment(fin | ack, next, p.ourIsn() + 1, 0xffff); }, false,
       {}, asio::error::eof, 0},
      {"a reset", [](ScriptedPeer& p, std::uint32_t next) { p.deliverSegment(rst | ack, next, p.ourIsn() + 1, 0); },
       false, {}, asio::error::connection_reset, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer;
    ASSERT_TRUE(peer.connected());
    EXPECT_FALSE(peer.conn().readableNow());
    const std::uint32_t next = peer.peerNext();
    Wait wait;
    if (c.before) c.event(peer, next);
    wait.start(peer);
    // Never inside the call, even when the answer is known at once.
    EXPECT_FALSE(wait.ended);
    peer.settle();
    if (!c.before) {
      EXPECT_FALSE(wait.ended) << "it ended with nothing to read";
      c.event(peer, next);
    }
    ASSERT_TRUE(wait.ended);
    EXPECT_EQ(*wait.ended, c.waitEnds);
    EXPECT_TRUE(peer.conn().readableNow());
    const ReadResult read = readNow(peer);
    EXPECT_EQ(read.error, c.readEnds);
    EXPECT_EQ(read.size, c.readSize);
    // Bytes read to the last: nothing more to read, unless the stream is over.
    EXPECT_EQ(peer.conn().readableNow(), read.error != ErrorCode());
  }
}

TEST(ReadWait, ClosingEndsTheWaitWithAnError) {
  ScriptedPeer peer;
  ASSERT_TRUE(peer.connected());
  Wait wait;
  wait.start(peer);
  peer.settle();
  EXPECT_FALSE(wait.ended);
  peer.close();
  ASSERT_TRUE(wait.ended);
  EXPECT_EQ(*wait.ended, asio::error::operation_aborted);
}

TEST(ReadWait, AReaderThatWaitsHasLetGoOfWhatItRead) {
  ScriptedPeer peer;
  ASSERT_TRUE(peer.connected());
  std::uint32_t next = peer.peerNext();
  // The window's right edge as our acknowledgements offer it.
  const auto offeredEdge = [&] {
    peer.deliverSegment(ack, next, peer.ourIsn() + 1, 0xffff, {}, segment);
    next += segment;
    peer.advance(50ms);  // past any delayed acknowledgement
    const auto sent = peer.takeSent();
    EXPECT_FALSE(sent.empty());
    return sent.empty() ? 0u : sent.back().acknowledgement + (static_cast<std::uint32_t>(sent.back().window) << ourWindowScale);
  };
  peer.deliverTogether([&] {
    for (int i = 0; i < 40; ++i, next += segment) peer.deliverSegment(ack, next, peer.ourIsn() + 1, 0xffff, {}, segment);
  });
  const std::uint32_t before = offeredEdge();
  peer.readOnce();
  ASSERT_EQ(peer.bytesRead(), 41u * segment);

  // It waits instead of reading: the window opens by what it took.
  Wait wait;
  wait.start(peer);
  peer.settle();
  const std::uint32_t after = offeredEdge();
  EXPECT_GE(static_cast<std::int32_t>(after - before), static_cast<std::int32_t>(41 * segment) - scaleStep);
  // The segment that showed it ended the wait.
  ASSERT_TRUE(wait.ended);
  EXPECT_EQ(*wait.ended, ErrorCode());
}

}  // namespace
}  // namespace vorn::netstack::testing
