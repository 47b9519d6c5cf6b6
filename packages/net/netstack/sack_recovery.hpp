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
// It works on lwIP's segment queues (tcp_priv.h) rather than on a patched
// lwIP: moving a segment from the unacknowledged queue back to the unsent
// one is what lwIP's own tcp_rexmit does for the first segment, and
// tcp_output already puts a resent segment back in order. Like tcp_rexmit it
// moves only segments that tcp_output sends right away: one left waiting at
// the tail of the unsent queue would be extended by the next tcp_write.
#include "netstack/tcp_header.hpp"

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

struct tcp_pcb;

namespace vorn::netstack {

class SackRecovery {
 public:
  // On the tunnel executor, after lwIP processed an acknowledgement that
  // carried these blocks; sends what it found lost. Returns how many bytes
  // the blocks show newly arrived at the peer.
  std::uint32_t acknowledged(tcp_pcb* pcb, std::span<const SackBlock> blocks);
  // Of the bytes before `acknowledged` (a new cumulative acknowledgement),
  // how many earlier SACK blocks had already shown arrived.
  std::uint32_t sackedBefore(std::uint32_t acknowledged) const;
  // Bytes that SACK blocks showed arrived beyond `acknowledged`.
  std::uint32_t heldBeyond(std::uint32_t acknowledged) const { return heldInAll() - sackedBefore(acknowledged); }

 private:
  void record(std::uint32_t lastAcknowledged, std::uint32_t sendNext, std::span<const SackBlock> blocks);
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
};

}  // namespace vorn::netstack
