#pragma once
// TAI64N timestamps for handshake initiations. A responder drops any
// initiation whose timestamp is not later than the last one it accepted from
// the same peer, so ours must never go backwards, even if the clock does.
#include <array>
#include <chrono>
#include <cstdint>

namespace vorn::wireguard {

using Tai64n = std::array<std::uint8_t, 12>;

Tai64n toTai64n(std::chrono::system_clock::time_point when);
// Big-endian byte order makes lexicographic order the time order.
inline bool laterThan(const Tai64n& a, const Tai64n& b) { return a > b; }

class TimestampSource {
 public:
  // The wall clock, coarsened so it does not reveal the host's fine timing,
  // and forced strictly past the previous value.
  Tai64n next(std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

 private:
  std::uint64_t last_ = 0;  // seconds << 32 | nanoseconds
};

}  // namespace vorn::wireguard
