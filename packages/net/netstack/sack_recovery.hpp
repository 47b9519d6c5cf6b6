#pragma once
// Retransmission of what the peer's SACK blocks show missing, for one
// connection. lwIP 2.1 sends SACK blocks but ignores those it receives: on
// three duplicate acknowledgements it resends only the first missing segment,
// so a window with several losses waits for a retransmission timeout per
// loss. A tunnel peer whose UDP socket overflows loses several datagrams at
// once, so this resends every segment that the SACK blocks show lost
// (three segments' worth of later data has arrived, as in RFC 6675), right
// after lwIP has processed the acknowledgement. A resend that is lost too is
// found the same way, by data sent after it arriving, and goes again: lwIP
// would otherwise wait for its retransmission timeout, which doubles with
// every repeat.
//
// When the last segments of a flight are lost, no later data arrives to show
// it: after a quiet spell of two round trips the last segment goes again, so
// that its acknowledgement brings SACK blocks (a tail loss probe, RFC 8985),
// well before lwIP's retransmission timeout would fire. What those blocks
// still show missing was sent two round trips before the probe, so it counts
// as lost without waiting for three segments' worth of later data. A quiet
// spell during recovery likewise means that the resends were lost as well,
// when no new data could follow them to show it.
//
// It works on lwIP's segment queues (tcp_priv.h) rather than on a patched
// lwIP: moving a segment from the unacknowledged queue back to the unsent
// one is what lwIP's own tcp_rexmit does for the first segment, and
// tcp_output already puts a resent segment back in order. Like tcp_rexmit it
// moves only segments that tcp_output sends right away: one left waiting at
// the tail of the unsent queue would be extended by the next tcp_write.
#include "netstack/clock.hpp"
#include "netstack/tcp_header.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

struct tcp_pcb;

namespace vorn::netstack {

class SackRecovery {
 public:
  // The most separate ranges the scoreboard keeps. A flight with 1 % loss
  // leaves a few dozen; a peer whose blocks name ever new scraps of it would
  // otherwise grow it, and the sort every acknowledgement costs, without end.
  // Blocks past it are ignored: SACK only speeds recovery up, and what it
  // does not show is resent by the tail probe or lwIP's timeout.
  static constexpr std::size_t maxRanges = 256;

  // On the tunnel executor, after lwIP processed an acknowledgement that
  // carried these blocks; sends what it found lost. Returns how many bytes
  // the blocks show newly arrived at the peer.
  std::uint32_t acknowledged(tcp_pcb* pcb, std::span<const SackBlock> blocks);
  // On the tunnel executor, from the network's TCP timer. minRoundTrip:
  // the path's, when known.
  void probeTail(tcp_pcb* pcb, Clock::time_point now, std::optional<Clock::duration> minRoundTrip);
  // Of the bytes before `acknowledged` (a new cumulative acknowledgement),
  // how many earlier SACK blocks had already shown arrived.
  std::uint32_t sackedBefore(std::uint32_t acknowledged) const;
  // Bytes that SACK blocks showed arrived beyond `acknowledged`.
  std::uint32_t heldBeyond(std::uint32_t acknowledged) const { return heldInAll() - sackedBefore(acknowledged); }

 private:
  void record(std::uint32_t lastAcknowledged, std::uint32_t sendNext, std::span<const SackBlock> blocks);
  // Resends the segments that have at least `threshold` SACKed bytes beyond
  // them, and that the peer does not hold; those resent before only when
  // `resendsLost`, or once the threshold arrived beyond what followed them.
  void resendLost(tcp_pcb* pcb, std::uint32_t threshold, bool resendsLost);
  // The highest offset with at least `threshold` SACKed bytes beyond it.
  std::optional<std::uint32_t> lossFrontier(std::uint32_t threshold) const;
  // Whether moving the frontier here may show a segment lost that the
  // previous walk did not.
  bool mayFindLoss(std::uint32_t frontier, std::uint32_t mss) const;
  bool covered(std::uint32_t start, std::uint32_t end) const;
  // Bytes the peer holds above the cumulative acknowledgement, in all.
  std::uint32_t heldInAll() const { return sacked_.empty() ? 0 : heldFrom_.front(); }
  std::uint32_t sackedAbove(std::uint32_t offset) const;

  // Ranges the peer holds above the cumulative acknowledgement, sorted and
  // merged, as offsets from `base_` (so that ordering survives wrapping).
  std::vector<std::pair<std::uint32_t, std::uint32_t>> sacked_;
  // Bytes held in sacked_[i] and every range after it.
  std::vector<std::uint32_t> heldFrom_;
  std::uint32_t base_ = 0;
  bool recovering_ = false;
  std::uint32_t recoveryPoint_ = 0;
  // Segments resent in this recovery episode, in sequence order, each with
  // what had been sent when it went (lwIP's snd_nxt then).
  struct Resend {
    std::uint32_t start;
    std::uint32_t sentBefore;
  };
  std::vector<Resend> resent_;
  // The frontier of the last walk through the queue, and whether that walk
  // left a lost segment behind (outside the window, or still being output).
  std::uint32_t examinedUpTo_ = 0;
  bool walkBlocked_ = false;
  // The flight as the tail probe last saw it, and since when it has not moved
  // (no acknowledgement, no new SACKed data, nothing new sent).
  std::uint32_t quietAcknowledged_ = 0;
  std::uint32_t quietSendNext_ = 0;
  bool sackedMore_ = false;
  Clock::time_point quietSince_;
  // The end of the tail probe's segment, until SACK blocks answer it.
  std::optional<std::uint32_t> probeEnd_;
};

}  // namespace vorn::netstack
