#include "netstack/sack_recovery.hpp"

#include "base/counters.hpp"

extern "C" {
#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"
}

#include <algorithm>

namespace vorn::netstack {
namespace {

// Later data that must have arrived before a gap counts as a loss, in segments.
constexpr std::uint32_t lossThreshold = 3;

std::uint32_t startOf(const tcp_seg* segment) { return lwip_ntohl(segment->tcphdr->seqno); }

// Whether the segment can go again: lwIP's output path may still hold its
// buffer otherwise.
bool resendable(const tcp_seg* segment) { return segment->len > 0 && segment->p->ref == 1; }

// Moves the segment at *link from the unacknowledged queue into the unsent
// one at its place, as tcp_rexmit does; tcp_output then sends it.
void requeue(tcp_pcb* pcb, tcp_seg** link) {
  tcp_seg* segment = *link;
  *link = segment->next;
  // lwIP's pointer to the queue's end (patches/lwip-tcp-unacked-tail.patch)
  // must not name a segment that left it.
  if (pcb->unacked_last == segment) pcb->unacked_last = nullptr;
  tcp_seg** place = &pcb->unsent;
  while (*place != nullptr && TCP_SEQ_LT(startOf(*place), startOf(segment))) place = &(*place)->next;
  segment->next = *place;
  *place = segment;
#if TCP_OVERSIZE
  if (segment->next == nullptr) pcb->unsent_oversize = 0;
#endif
}

// Whether tcp_output will send the segment right away when it is back in the
// unsent queue. A resent segment left waiting at the tail of that queue would
// get the next tcp_write's new data appended to it, at the wrong place in the
// stream: lwIP extends the last unsent segment without checking where it lies.
bool fitsWindow(const tcp_pcb* pcb, const tcp_seg* segment) {
  const std::uint32_t window = std::min<std::uint32_t>(pcb->cwnd, pcb->snd_wnd);
  return startOf(segment) - pcb->lastack + segment->len <= window;
}

// Sends what requeue put back.
void sendRequeued(tcp_pcb* pcb) {
  pcb->rttest = 0;  // a resent segment cannot time a round trip
  tcp_output(pcb);
}

// Quiet this long beyond two round trips before a tail probe: covers the
// peer's delayed acknowledgement and the network timer's tick.
constexpr auto tailProbeAllowance = std::chrono::milliseconds(50);

// The first range that ends after `offset`.
auto firstEndingAfter(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& ranges, std::uint32_t offset) {
  return std::ranges::upper_bound(ranges, offset, {}, [](const auto& range) { return range.second; });
}

}  // namespace

void SackRecovery::record(std::uint32_t lastAcknowledged, std::uint32_t sendNext, std::span<const SackBlock> blocks) {
  // Re-base on the cumulative acknowledgement, dropping what it now covers.
  const std::uint32_t shift = lastAcknowledged - base_;
  base_ = lastAcknowledged;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
  for (const auto& [start, end] : sacked_) {
    if (end <= shift) continue;
    ranges.emplace_back(start > shift ? start - shift : 0, end - shift);
  }
  const std::size_t held = ranges.size();
  const std::uint32_t limit = sendNext - base_;
  for (const SackBlock& block : blocks) {
    const std::uint32_t start = block.start - base_;
    const std::uint32_t end = block.end - base_;
    // Blocks below the acknowledgement (D-SACK) or beyond what was sent are ignored.
    if (start >= end || end > limit || start == 0) continue;
    ranges.emplace_back(start, end);
  }
  const auto merge = [this](std::vector<std::pair<std::uint32_t, std::uint32_t>> sorted) {
    std::ranges::sort(sorted);
    sacked_.clear();
    for (const auto& range : sorted) {
      if (!sacked_.empty() && range.first <= sacked_.back().second) {
        sacked_.back().second = std::max(sacked_.back().second, range.second);
      } else {
        sacked_.push_back(range);
      }
    }
  };
  if (ranges.size() <= maxRanges) {
    merge(std::move(ranges));
  } else {
    // The new blocks may take the scoreboard past its bound: then it keeps
    // the ranges it held, which are within it.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> kept(ranges.begin(), ranges.begin() + held);
    merge(std::move(ranges));
    if (sacked_.size() > maxRanges) {
      counters::net().sackBlocksIgnored.add(blocks.size());
      merge(std::move(kept));
    }
  }
  heldFrom_.assign(sacked_.size() + 1, 0);
  for (std::size_t i = sacked_.size(); i-- > 0;) heldFrom_[i] = heldFrom_[i + 1] + sacked_[i].second - sacked_[i].first;
}

bool SackRecovery::covered(std::uint32_t start, std::uint32_t end) const {
  const auto range = firstEndingAfter(sacked_, start);
  return range != sacked_.end() && range->first <= start && end <= range->second;
}

std::uint32_t SackRecovery::sackedAbove(std::uint32_t offset) const {
  const auto range = firstEndingAfter(sacked_, offset);
  if (range == sacked_.end()) return 0;
  const auto index = static_cast<std::size_t>(range - sacked_.begin());
  return heldFrom_[index + 1] + range->second - std::max(range->first, offset);
}

std::uint32_t SackRecovery::sackedBefore(std::uint32_t acknowledged) const {
  const std::uint32_t offset = acknowledged - base_;
  if (sacked_.empty() || static_cast<std::int32_t>(offset) <= 0) return 0;
  return heldInAll() - sackedAbove(offset);
}

std::uint32_t SackRecovery::acknowledged(tcp_pcb* pcb, std::span<const SackBlock> blocks) {
  if (pcb->unacked == nullptr) {
    sacked_.clear();
    heldFrom_.clear();
    resent_.clear();
    probeEnd_.reset();
    recovering_ = false;
    return 0;
  }
  const std::uint32_t stillHeld = heldInAll() - sackedBefore(pcb->lastack);
  record(pcb->lastack, pcb->snd_nxt, blocks);
  const std::uint32_t newlySacked = heldInAll() > stillHeld ? heldInAll() - stillHeld : 0;
  sackedMore_ = sackedMore_ || newlySacked > 0;
  if (recovering_ && sequenceAtOrAfter(pcb->lastack, recoveryPoint_)) {
    recovering_ = false;
    resent_.clear();
  }
  if (sacked_.empty()) return newlySacked;
  if (!recovering_) {
    recovering_ = true;
    recoveryPoint_ = pcb->snd_nxt;
    examinedUpTo_ = pcb->lastack;
    walkBlocked_ = false;
  }

  // Once the tail probe arrived, whatever the blocks show missing before it is lost.
  const bool probeAnswered = probeEnd_ && sequenceAtOrAfter(base_ + sacked_.back().second, *probeEnd_);
  if (probeAnswered || (probeEnd_ && sequenceAtOrAfter(pcb->lastack, *probeEnd_))) probeEnd_.reset();
  resendLost(pcb, probeAnswered ? 1 : lossThreshold * pcb->mss, false);
  return newlySacked;
}

std::optional<std::uint32_t> SackRecovery::lossFrontier(std::uint32_t threshold) const {
  std::uint32_t above = 0;
  for (auto range = sacked_.rbegin(); range != sacked_.rend(); ++range) {
    const std::uint32_t size = range->second - range->first;
    if (above + size >= threshold) return range->second - (threshold - above);
    above += size;
  }
  return std::nullopt;
}

bool SackRecovery::mayFindLoss(std::uint32_t frontier, std::uint32_t mss) const {
  if (walkBlocked_) return true;
  const auto examined = static_cast<std::int32_t>(examinedUpTo_ - base_);
  const std::uint32_t previous = examined > 0 ? static_cast<std::uint32_t>(examined) : 0;
  if (frontier <= previous) return false;
  // A segment that ends past the old frontier starts less than a segment
  // before it; where the new stretch is all SACKed, no segment there is lost.
  if (!covered(previous > mss ? previous - mss : 0, frontier)) return true;
  return std::ranges::any_of(resent_, [&](const Resend& resend) {
    const std::uint32_t mark = resend.sentBefore - base_;
    return mark > previous && mark <= frontier;
  });
}

void SackRecovery::resendLost(tcp_pcb* pcb, std::uint32_t threshold, bool resendsLost) {
  // Beyond the frontier less than the threshold has arrived: no segment that
  // ends there is lost, nor any resend that went before data there was sent.
  const auto frontier = lossFrontier(threshold);
  if (!frontier) return;
  // The walk below goes through the whole unacknowledged queue, thousands of
  // segments on a long path; most acknowledgements only extend a SACKed
  // range and cannot reveal a loss.
  if (!resendsLost && !mayFindLoss(*frontier, pcb->mss)) return;
  // Resends below the acknowledgement are done with.
  const auto acknowledged = std::ranges::find_if(
      resent_, [&](const Resend& resend) { return sequenceAtOrAfter(resend.start, pcb->lastack); });
  resent_.erase(resent_.begin(), acknowledged);
  auto earlier = resent_.begin();
  bool resent = false;
  walkBlocked_ = false;
  tcp_seg** link = &pcb->unacked;
  while (*link != nullptr) {
    tcp_seg* segment = *link;
    const std::uint32_t start = startOf(segment) - base_;
    const std::uint32_t end = start + segment->len;
    if (end > *frontier) break;
    while (earlier != resent_.end() && TCP_SEQ_LT(earlier->start, startOf(segment))) ++earlier;
    const bool resentBefore = earlier != resent_.end() && earlier->start == startOf(segment);
    // A resent segment is lost again once enough data sent after it arrived.
    const bool lost = segment->len > 0 && !covered(start, end) &&
                      (!resentBefore || resendsLost || earlier->sentBefore - base_ <= *frontier);
    if (!lost) {
      link = &segment->next;
      continue;
    }
    // What cannot go now is looked at again with the next acknowledgement.
    if (!fitsWindow(pcb, segment)) {
      walkBlocked_ = true;
      break;
    }
    if (!resendable(segment)) {
      walkBlocked_ = true;
      link = &segment->next;
      continue;
    }
    requeue(pcb, link);
    if (resentBefore) {
      earlier->sentBefore = pcb->snd_nxt;
    } else {
      earlier = resent_.insert(earlier, Resend{startOf(segment), pcb->snd_nxt});
    }
    resent = true;
  }
  examinedUpTo_ = base_ + *frontier;
  if (resent) sendRequeued(pcb);
}

void SackRecovery::probeTail(tcp_pcb* pcb, Clock::time_point now, std::optional<Clock::duration> minRoundTrip) {
  if (pcb->lastack != quietAcknowledged_ || pcb->snd_nxt != quietSendNext_ || sackedMore_) {
    quietAcknowledged_ = pcb->lastack;
    quietSendNext_ = pcb->snd_nxt;
    sackedMore_ = false;
    quietSince_ = now;
    if (probeEnd_ && sequenceAtOrAfter(pcb->lastack, *probeEnd_)) probeEnd_.reset();
    return;
  }
  // Only a flight that is all sent and outside lwIP's own timeout recovery.
  if (!minRoundTrip || pcb->unacked == nullptr || pcb->unsent != nullptr || pcb->nrtx != 0 ||
      now - quietSince_ < 2 * *minRoundTrip + tailProbeAllowance) {
    return;
  }
  quietSince_ = now;  // the next probe, if need be, after another quiet spell
  // In SACK recovery (an acknowledgement without blocks may have ended it),
  // the quiet spell shows that the resends were lost too, and whatever else
  // the blocks show missing.
  if (recovering_ && !sequenceAtOrAfter(pcb->lastack, recoveryPoint_) && !sacked_.empty()) {
    resendLost(pcb, 1, true);
    return;
  }
  tcp_seg** last = &pcb->unacked;
  while ((*last)->next != nullptr) last = &(*last)->next;
  if (!resendable(*last) || !fitsWindow(pcb, *last)) return;
  probeEnd_ = startOf(*last) + (*last)->len;
  requeue(pcb, last);
  sendRequeued(pcb);
}

}  // namespace vorn::netstack
