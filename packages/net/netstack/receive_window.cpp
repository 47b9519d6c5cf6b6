#include "netstack/receive_window.hpp"

#include "netstack/tcp_header.hpp"

#include <algorithm>

namespace vorn::netstack {

std::size_t ReceiveBudget::take(std::size_t wanted) {
  const std::size_t granted = used_ >= limit_ ? 0 : std::min(wanted, limit_ - used_);
  used_ += granted;
  return granted;
}

ReceiveWindow::ReceiveWindow(std::shared_ptr<ReceiveBudget> budget, std::size_t initial, std::size_t ceiling)
    : budget_(std::move(budget)), size_(std::min(initial, ceiling)), ceiling_(ceiling) {
  budget_->takeAnyway(size_);
}

ReceiveWindow::~ReceiveWindow() { budget_->giveBack(size_); }

void ReceiveWindow::roundTripSeen(Clock::duration sample) {
  if (!roundTrip_ || sample < *roundTrip_) roundTrip_ = sample;
}

void ReceiveWindow::arrived(std::uint32_t next, Clock::time_point now) {
  // The sender cannot send up to an edge before it hears of it, so the time
  // from offering an edge to receiving it is at least a round trip; data
  // that was in flight when the edge was offered cannot cut it short.
  if (!mark_ || !sequenceAtOrAfter(next, *mark_)) return;
  roundTripSeen(now - markTime_);
  mark_.reset();
}

std::size_t ReceiveWindow::drained(std::size_t taken, std::uint32_t edge, Clock::time_point now) {
  // The rate is measured over what the reader took after the first take.
  if (!periodStart_) {
    periodStart_ = now;
  } else {
    taken_ += taken;
  }
  std::size_t growth = 0;
  const auto elapsed = now - *periodStart_;
  if (roundTrip_ && size_ < ceiling_ && elapsed >= *roundTrip_ && elapsed.count() > 0) {
    // The reader's rate times the round trip, twice over: room for the
    // sender to double and for the reader's own unevenness. While the rate
    // still rises and the network holds little, twice as much again: a
    // sender starting up grows by more than twice a round trip, and behind
    // each hole the reader takes nothing until it is repaired while the
    // sender goes on; held back, the sender would take the window's pace for
    // the path's. Many connections at once grow at the plain pace.
    const double perRoundTrip = static_cast<double>(taken_) * static_cast<double>(roundTrip_->count()) /
                                static_cast<double>(elapsed.count());
    const double factor = budget_->plenty() && perRoundTrip > previousPerRoundTrip_ ? 4 : 2;
    const auto wanted = static_cast<std::size_t>(std::min(factor * perRoundTrip, static_cast<double>(ceiling_)));
    if (wanted > size_) growth = budget_->take(wanted - size_);
    size_ += growth;
    previousPerRoundTrip_ = perRoundTrip;
    taken_ = 0;
    periodStart_ = now;
  }
  const std::size_t opening = taken + growth;
  if (!mark_ && opening > 0) {
    mark_ = edge + static_cast<std::uint32_t>(opening);
    markTime_ = now;
  }
  return opening;
}

}  // namespace vorn::netstack
