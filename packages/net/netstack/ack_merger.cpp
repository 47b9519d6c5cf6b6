/*
 * Keeps at most one held bare acknowledgement per connection in held_, each copied into a fixed
 * buffer. Each submit either delivers at once, replaces the held one, or delivers the held one and
 * holds the new one. One posted task per batch releases whatever is still held. The posted task
 * holds only a weak handle, so it does nothing once the merger is gone, and closed_ stops all
 * delivery.
 */
#include "netstack/ack_merger.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>

namespace vorn::netstack {
namespace {

// Local ports of our connections are unique, so the ports name the connection.
bool sameConnection(const TcpHeader& a, const TcpHeader& b) {
  return a.sourcePort == b.sourcePort && a.destinationPort == b.destinationPort;
}

}  // namespace

AckMerger::AckMerger(boost::asio::any_io_executor executor, Deliver deliver)
    : executor_(std::move(executor)), deliver_(std::move(deliver)) {}

AckMerger::Held AckMerger::hold(std::span<const std::uint8_t> packet, const TcpHeader& header) {
  Held held{header, {}, packet.size()};
  std::ranges::copy(packet, held.bytes.begin());
  return held;
}

void AckMerger::submit(std::span<const std::uint8_t> packet, const std::optional<TcpHeader>& header) {
  if (closed_) return;
  // Anything other than a small bare acknowledgement without SACK blocks first delivers everything
  // held, so nothing is overtaken.
  if (!header || !bareAcknowledgement(*header) || header->sackCount > 0 || packet.size() > largestHeld) {
    releaseAll();
    if (!closed_) deliver_(packet, header);
    return;
  }
  const auto same = std::ranges::find_if(held_, [&](const Held& held) { return sameConnection(held.header, *header); });
  // A held acknowledgement at 1000 followed by one at 1500 is replaced in place; a second one at
  // 1000 is a duplicate and takes the branch below.
  if (same == held_.end()) {
    held_.push_back(hold(packet, *header));
  } else if (header->acknowledgement != same->header.acknowledgement &&
             sequenceAtOrAfter(header->acknowledgement, same->header.acknowledgement)) {
    *same = hold(packet, *header);
  } else {
    // A duplicate counts for lwIP's fast retransmission: both go.
    const Held earlier = *same;
    held_.erase(same);
    deliver_(earlier.packet(), earlier.header);
    // deliver_ may have closed the merger, and then the new packet is dropped rather than held.
    if (closed_) return;
    held_.push_back(hold(packet, *header));
  }
  // releasePosted_ keeps this to one posted release per batch, however many packets are held.
  if (!releasePosted_) {
    releasePosted_ = true;
    boost::asio::post(executor_, [weak = weak_from_this()] {
      if (auto self = weak.lock()) {
        self->releasePosted_ = false;
        self->releaseAll();
      }
    });
  }
}

void AckMerger::releaseAll() {
  // Delivering never adds to held_, but may close the network, which empties it.
  for (std::size_t i = 0; i < held_.size() && !closed_; ++i) deliver_(held_[i].packet(), held_[i].header);
  held_.clear();
}

void AckMerger::close() {
  closed_ = true;
  held_.clear();
}

}  // namespace vorn::netstack
