#include "netstack/ack_thinner.hpp"

#include "base/counters.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>

namespace vorn::netstack {
namespace {

// How many acknowledgements a held one may absorb (lwIP acknowledges every
// second segment: three cover six).
constexpr int mergeLimit = 3;

std::uint32_t portsOf(const TcpHeader& header) {
  return std::uint32_t{header.sourcePort} << 16 | header.destinationPort;
}

// Whether SACK blocks say nothing that `before` did not, except that more
// arrived at the end of the newest run: the same blocks, the first one
// longer. Behind a hole every second arriving segment gets such an
// acknowledgement.
bool onlyExtendsNewestRun(const TcpHeader& header, std::uint32_t acknowledgement, std::size_t count,
                          const std::array<SackBlock, 4>& before) {
  if (header.sackCount == 0 || header.sackCount != count || header.acknowledgement != acknowledgement) return false;
  if (header.sack[0].start != before[0].start || !sequenceAtOrAfter(header.sack[0].end, before[0].end)) return false;
  for (std::size_t i = 1; i < count; ++i) {
    if (header.sack[i].start != before[i].start || header.sack[i].end != before[i].end) return false;
  }
  return true;
}

}  // namespace

AckThinner::AckThinner(boost::asio::any_io_executor executor, Send send)
    : executor_(std::move(executor)), send_(std::move(send)) {}

AckThinner::Sent& AckThinner::sentEntry(std::uint32_t ports) { return sent_[(ports ^ ports >> 13) % sent_.size()]; }

void AckThinner::submit(std::span<const std::uint8_t> packet, const TcpHeader& header) {
  if (closed_) return;
  const std::uint32_t ports = portsOf(header);
  const Sent& sent = sentEntry(ports);
  auto held = std::ranges::find_if(held_, [ports](const Held& each) { return portsOf(each.header) == ports; });
  const bool known = sent.ports == ports;
  const bool movesOn = known && header.acknowledgement != sent.acknowledgement &&
                       sequenceAtOrAfter(header.acknowledgement, sent.acknowledgement);
  // A window that doubles (from a small or closed one) is news to the sender.
  const bool windowOpens = known && header.window > 2 * std::uint32_t{sent.window};
  // The first acknowledgement that shows a hole goes at once; those that only
  // say more arrived behind it may be merged like ones that move on.
  const bool sackGrows = known && onlyExtendsNewestRun(header, sent.acknowledgement, sent.sackCount, sent.sack);
  const bool thinnable = header.sackCount > 0 ? sackGrows : movesOn;
  if (!bareAcknowledgement(header) || !thinnable || windowOpens) {
    if (held != held_.end()) {
      if (bareAcknowledgement(header)) {
        release(static_cast<std::size_t>(held - held_.begin()));  // it keeps its place before this one
      } else {
        held_.erase(held);  // this one carries a later acknowledgement
        counters::net().acksThinned.add();
      }
    }
    sendNow(packet, header);
    return;
  }
  if (held == held_.end()) {
    held_.push_back(Held{header, 0, {packet.begin(), packet.end()}});
    if (!releasePosted_) releaseLater();
    return;
  }
  held->header = header;
  held->packet.assign(packet.begin(), packet.end());
  counters::net().acksThinned.add();
  if (++held->merged >= mergeLimit) release(static_cast<std::size_t>(held - held_.begin()));
}

void AckThinner::sendNow(std::span<const std::uint8_t> packet, const TcpHeader& header) {
  if (header.hasAck) {
    const std::uint32_t ports = portsOf(header);
    Sent& sent = sentEntry(ports);
    if (bareAcknowledgement(header)) {
      auto& counts = counters::net();
      counts.acksSent.add();
      const bool sameAck = sent.ports == ports && header.acknowledgement == sent.acknowledgement;
      if (sameAck && header.sackCount == 0 && header.window > sent.window) counts.windowUpdates.add();
    }
    sent = Sent{ports, header.acknowledgement, header.window, header.sackCount, header.sack};
  }
  send_(packet, header);
}

void AckThinner::release(std::size_t index) {
  Held held = std::move(held_[index]);
  held_.erase(held_.begin() + static_cast<std::ptrdiff_t>(index));
  sendNow(held.packet, held.header);
}

void AckThinner::flush() {
  while (!closed_ && !held_.empty()) release(0);
}

void AckThinner::releaseLater() {
  // Runs once the current handler (a batch of received datagrams) is done,
  // before the executor waits again: successors from the same batch still
  // merge, and no timer is needed.
  releasePosted_ = true;
  boost::asio::post(executor_, [weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      self->releasePosted_ = false;
      self->flush();
    }
  });
}

void AckThinner::close() {
  closed_ = true;
  held_.clear();
}

}  // namespace vorn::netstack
