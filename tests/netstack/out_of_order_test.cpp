// Segments that arrive out of order: where they are kept (the end of the
// out-of-sequence queue is reached without walking it), what our SACK blocks
// then say, and that every byte reaches the reader once the holes are filled.
#include "base/counters.hpp"
#include "packet_builder.hpp"
#include "scripted_peer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>

namespace vorn::netstack::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t segment = 1000;

// The peer sends segments by index (segment i holds bytes [i * 1000, i * 1000 + len)
// of its stream) in a scripted order; after each, our acknowledgement must
// name the run of received bytes that holds it first, and its other blocks
// must be runs too.
struct Arrival {
  std::uint32_t index;
  std::uint32_t length = segment;
  std::uint32_t offset = 0;  // bytes into the segment's slot where it starts
};

struct Case {
  std::string name;
  std::vector<Arrival> order;
  std::uint32_t total;  // segments in the stream: all have arrived by the end
  std::uint64_t mostWalked;
};

std::vector<Arrival> range(std::uint32_t from, std::uint32_t to) {
  std::vector<Arrival> arrivals;
  for (std::uint32_t i = from; i < to; ++i) arrivals.push_back({i});
  return arrivals;
}

// Every index in [from, to) that is a multiple of `every`, or every other one.
std::vector<Arrival> every(std::uint32_t from, std::uint32_t to, std::uint32_t step, bool multiples) {
  std::vector<Arrival> arrivals;
  for (std::uint32_t i = from; i < to; ++i) {
    if ((i % step == 0) == multiples) arrivals.push_back({i});
  }
  return arrivals;
}

std::vector<Arrival> join(std::initializer_list<std::vector<Arrival>> parts) {
  std::vector<Arrival> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

TEST(OutOfOrder, SegmentsPastTheEndOfTheQueueAreAppendedAndSackedAsRuns) {
  const Case cases[] = {
      // One hole at the front, then a long tail in order: each goes straight
      // to the end of the queue (walking it would visit 150 * 149 / 2).
      {"one hole, a long tail", join({range(1, 150), range(0, 1)}), 150, 0},
      // A second hole filled in the middle, then the tail again.
      {"two holes", join({range(1, 10), range(11, 20), range(10, 11), range(20, 30), range(0, 1)}), 30, 40},
      // A hole near the front filled while a long tail waits: later
      // segments still go straight to the end.
      {"a hole filled before the tail grows on", join({range(1, 5), range(6, 100), range(5, 6), range(100, 180), range(0, 1)}),
       180, 10},
      // The front stays missing while retransmissions fill the holes behind
      // it in order: each walk starts where the one before placed its
      // segment (from the front they would visit about 1,700).
      {"holes refilled in order behind a missing front",
       join({every(1, 200, 10, false), every(10, 200, 10, true), range(0, 1)}), 200, 200},
      // Swapped neighbours within the tail.
      {"swapped in the tail", join({range(1, 2), range(3, 4), range(2, 3), range(4, 8), range(0, 1)}), 8, 10},
      // A segment that overlaps the end of the queue is trimmed by the walk;
      // one that leaves a gap after it starts a new run.
      {"overlap and gap",
       join({range(1, 4), {{3, 600, 500}}, range(5, 7), {{4, 500}}, {{4, segment}}, range(0, 1)}), 7, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer;
    ASSERT_TRUE(peer.connected());
    peer.startReading();
    const std::uint32_t base = peer.peerNext();
    std::map<std::uint32_t, std::uint32_t> received;  // start -> end, merged runs above what was read
    const std::uint64_t walkedBefore = counters::net().outOfOrderWalked.value();
    std::optional<TcpHeader> latest;  // our latest acknowledgement
    for (const Arrival& a : c.order) {
      const std::uint32_t start = base + a.index * segment + a.offset;
      peer.deliverSegment(ack, start, peer.ourIsn() + 1, 0xffff, {}, a.length);
      peer.advance(1ms);  // past the moment an acknowledgement may be held
      // The model: merge [start, start + length) into the received runs.
      std::uint32_t from = start, to = start + a.length;
      for (auto it = received.begin(); it != received.end();) {
        if (it->first <= to && from <= it->second) {
          from = std::min(from, it->first);
          to = std::max(to, it->second);
          it = received.erase(it);
        } else {
          ++it;
        }
      }
      received[from] = to;
      // What joined the data in order has been read, and is no run.
      const std::uint32_t read = base + static_cast<std::uint32_t>(peer.bytesRead());
      std::erase_if(received, [&](const auto& run) { return run.first <= read; });
      const auto sent = peer.takeSent();
      if (!sent.empty()) latest = sent.back();
      if (received.empty()) continue;
      ASSERT_FALSE(sent.empty());
      const TcpHeader& last = sent.back();
      ASSERT_GT(last.sackCount, 0u) << "after " << a.index;
      if (received.contains(from)) {
        EXPECT_EQ(last.sack[0].start, from) << "after " << a.index;
        EXPECT_EQ(last.sack[0].end, to) << "after " << a.index;
      }
      for (std::size_t i = 0; i < last.sackCount; ++i) {
        auto run = received.find(last.sack[i].start);
        ASSERT_NE(run, received.end()) << "block " << i << " after " << a.index;
        EXPECT_EQ(run->second, last.sack[i].end) << "block " << i << " after " << a.index;
      }
    }
    EXPECT_EQ(peer.bytesRead(), std::size_t{c.total} * segment);
    EXPECT_EQ(peer.bytesReadWrong(), 0u);
    peer.advance(50ms);
    if (const auto later = peer.takeSent(); !later.empty()) latest = later.back();
    ASSERT_TRUE(latest);
    EXPECT_EQ(latest->acknowledgement, base + c.total * segment);
    EXPECT_EQ(latest->sackCount, 0u);
    EXPECT_LE(counters::net().outOfOrderWalked.value() - walkedBefore, c.mostWalked);
  }
}

// Behind a hole lwIP acknowledged every arriving segment at once, so on a
// lossy long path nearly every data segment made an acknowledgement. One that
// only lengthens the newest SACK block now waits for the next, as in-sequence
// data does; the end of a burst is still reported once it is processed.
TEST(OutOfOrder, SegmentsThatOnlyLengthenTheNewestRunAreAcknowledgedEverySecond) {
  struct AckCase {
    std::string name;
    bool sack;
    std::vector<std::vector<Arrival>> bursts;  // each arrives in one piece
    std::uint32_t total;
    std::uint64_t mostMade;              // acknowledgements lwIP makes, held or sent
    std::vector<std::uint32_t> newRuns;  // segments that start a run of their own
  };
  const AckCase cases[] = {
      // The first shows the hole at once; then every second one.
      {"a hole, twenty behind it", true, {range(1, 21), range(0, 1)}, 21, 12, {1}},
      // A second hole is news: its first segment is acknowledged at once.
      {"a second hole", true, {join({range(1, 6), range(7, 13)}), range(6, 7), range(0, 1)}, 13, 10, {1, 7}},
      // Without SACK a duplicate is the sender's only sign of the hole.
      {"no SACK", false, {range(1, 21), range(0, 1)}, 21, 21, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer::Options options;
    if (!c.sack) options.synAckOptions = {2, 4, 0x05, 0x64, 1, 3, 3, 7};
    ScriptedPeer peer(options);
    ASSERT_TRUE(peer.connected());
    peer.startReading();
    const std::uint32_t base = peer.peerNext();
    const counters::Net& counted = counters::net();
    const std::uint64_t madeBefore = counted.acksSent.value() + counted.acksThinned.value();
    std::vector<TcpHeader> sent;
    for (const auto& burst : c.bursts) {
      peer.deliverTogether([&] {
        for (const Arrival& a : burst) {
          peer.deliverSegment(ack, base + a.index * segment, peer.ourIsn() + 1, 0xffff, {}, a.length);
        }
      });
      peer.advance(1ms);  // past the moment an acknowledgement may be held
      const auto made = peer.takeSent();
      sent.insert(sent.end(), made.begin(), made.end());
      if (peer.bytesRead() == std::size_t{c.total} * segment) break;
      // Once a burst is processed, our latest acknowledgement's first block
      // holds its last segment.
      ASSERT_FALSE(made.empty());
      const std::uint32_t last = base + burst.back().index * segment;
      if (c.sack) {
        ASSERT_GT(made.back().sackCount, 0u);
        EXPECT_TRUE(sequenceAtOrAfter(last, made.back().sack[0].start));
        EXPECT_TRUE(sequenceAtOrAfter(made.back().sack[0].end, last + segment));
      }
    }
    peer.advance(50ms);
    EXPECT_EQ(peer.bytesRead(), std::size_t{c.total} * segment);
    EXPECT_EQ(peer.bytesReadWrong(), 0u);
    EXPECT_LE(counted.acksSent.value() + counted.acksThinned.value() - madeBefore, c.mostMade);
    // Each new run's first segment was reported at once, as a block of its own.
    for (const std::uint32_t first : c.newRuns) {
      const std::uint32_t start = base + first * segment;
      EXPECT_TRUE(std::ranges::any_of(sent, [&](const TcpHeader& h) {
        return h.sackCount > 0 && h.sack[0].start == start && h.sack[0].end == start + segment;
      })) << "run from " << first;
    }
  }
}

// When a hole is filled, the segments queued behind it join the data handed
// to the reader one by one; finding the end of that growing chain each time
// from its front would visit n * n / 2 buffers for n queued segments.
TEST(OutOfOrder, FillingAHoleHandsTheQueueOverInLinearWork) {
  constexpr std::uint32_t queued = 250;  // what the first offered window (256 KiB) holds
  ScriptedPeer peer;
  ASSERT_TRUE(peer.connected());
  peer.startReading();
  const std::uint32_t base = peer.peerNext();
  const counters::Net& counted = counters::net();
  const std::uint64_t outsideBefore = counted.outsideWindow.value();
  for (std::uint32_t i = 1; i <= queued; ++i) {
    peer.deliverSegment(ack, base + i * segment, peer.ourIsn() + 1, 0xffff, {}, segment);
  }
  peer.settle();
  ASSERT_EQ(peer.bytesRead(), 0u);
  const std::uint64_t walkedBefore = counted.chainWalked.value();
  peer.deliverSegment(ack, base, peer.ourIsn() + 1, 0xffff, {}, segment);
  peer.settle();
  EXPECT_EQ(counted.outsideWindow.value(), outsideBefore);
  EXPECT_EQ(peer.bytesRead(), std::size_t{queued + 1} * segment);
  EXPECT_EQ(peer.bytesReadWrong(), 0u);
  // A few visits per segment; the walk from the front makes over thirty thousand.
  EXPECT_LE(counted.chainWalked.value() - walkedBefore, 4u * (queued + 1));
}

}  // namespace
}  // namespace vorn::netstack::testing
