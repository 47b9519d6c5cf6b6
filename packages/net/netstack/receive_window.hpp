#pragma once
// How much a connection of the tunnel network lets its sender have in
// flight towards us, which is also how much it may have to buffer when its
// reader stops. It starts small and grows only as the reader drains it: to
// about twice what the reader took per round trip (four times while the rate
// rises and the budget is little used), so that a sender limited by the window can speed up
// each round, a path's rate-delay product is covered, and a connection whose
// reader takes nothing keeps its first window.
// All connections of a network draw their growth from one budget; past it
// none grows. An offered window is never taken back. Tunnel executor only.
#include "netstack/clock.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace vorn::netstack {

class ReceiveBudget {
 public:
  explicit ReceiveBudget(std::size_t limit) : limit_(limit) {}

  // Up to `wanted` bytes, as far as the budget goes.
  std::size_t take(std::size_t wanted);
  // A connection's first window, which it gets even past the limit.
  void takeAnyway(std::size_t size) { used_ += size; }
  void giveBack(std::size_t size) { used_ -= size; }
  std::size_t used() const { return used_; }
  // Whether what is in use is still small beside the limit.
  bool plenty() const { return used_ < limit_ / 16; }

 private:
  std::size_t limit_;
  std::size_t used_ = 0;
};

class ReceiveWindow {
 public:
  ReceiveWindow(std::shared_ptr<ReceiveBudget> budget, std::size_t initial, std::size_t ceiling);
  ~ReceiveWindow();
  ReceiveWindow(const ReceiveWindow&) = delete;
  ReceiveWindow& operator=(const ReceiveWindow&) = delete;

  std::size_t size() const { return size_; }
  // A round trip measured otherwise, such as the handshake's.
  void roundTripSeen(Clock::duration sample);
  // Data arrived: `next` is the first sequence number still to come.
  void arrived(std::uint32_t next, Clock::time_point now);
  // The reader took `taken` bytes; `edge` is the right edge of the window
  // before they were taken. Returns by how much the window may open: what
  // was taken, plus any growth.
  std::size_t drained(std::size_t taken, std::uint32_t edge, Clock::time_point now);
  // The shortest round trip seen: the handshake's, or the time from opening
  // the window to receiving data up to its new edge (no less than a round
  // trip, and about one while the window limits the sender). The shortest,
  // not the latest: what a queue on the path adds is no reason to offer more.
  std::optional<Clock::duration> roundTrip() const { return roundTrip_; }

 private:
  std::shared_ptr<ReceiveBudget> budget_;
  std::size_t size_;
  std::size_t ceiling_;
  // Round-trip measurement: an edge offered at markTime_, until data reaches it.
  std::optional<std::uint32_t> mark_;
  Clock::time_point markTime_{};
  std::optional<Clock::duration> roundTrip_;
  // What the reader took since periodStart_, and per round trip in the
  // period before.
  std::size_t taken_ = 0;
  double previousPerRoundTrip_ = 0;
  std::optional<Clock::time_point> periodStart_;
};

}  // namespace vorn::netstack
