/*
 * Converts wall-clock time to 12-byte TAI64N labels: `packed` puts the seconds since the epoch in
 * the high 32 bits and the nanoseconds in the low 32, and `encode` adds `taiBase` to the seconds
 * and writes both fields big-endian. `TimestampSource::next` also keeps `last_`, so each label it
 * returns is larger than the one before.
 */
#include "wireguard/tai64n.hpp"

namespace vorn::wireguard {
namespace {

constexpr std::uint64_t taiBase = 0x400000000000000aULL;
// Dropping the low 24 bits of the nanoseconds leaves about 16 ms precision.
constexpr std::uint32_t whitenMask = ~((std::uint32_t{1} << 24) - 1);

std::uint64_t packed(std::chrono::system_clock::time_point when) {
  const auto sinceEpoch = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch());
  const auto seconds = static_cast<std::uint64_t>(sinceEpoch.count() / 1000000000);
  const auto nanos = static_cast<std::uint32_t>(sinceEpoch.count() % 1000000000);
  return (seconds << 32) | nanos;
}

Tai64n encode(std::uint64_t secondsAndNanos) {
  Tai64n out;
  const std::uint64_t seconds = taiBase + (secondsAndNanos >> 32);
  const auto nanos = static_cast<std::uint32_t>(secondsAndNanos);
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(seconds >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<std::uint8_t>(nanos >> (24 - 8 * i));
  return out;
}

}  // namespace

Tai64n toTai64n(std::chrono::system_clock::time_point when) { return encode(packed(when)); }

Tai64n TimestampSource::next(std::chrono::system_clock::time_point now) {
  std::uint64_t value = packed(now);
  // Keeps the seconds and clears the low 24 bits of the nanoseconds; for example, 123456789 ns
  // becomes 117440512.
  value = (value & ~std::uint64_t{0xffffffff}) | (static_cast<std::uint32_t>(value) & whitenMask);
  // When the clock stalls or steps back, the result is `last_` plus one nanosecond, so the label
  // may run ahead of the clock.
  if (value <= last_) {
    value = last_ + 1;
    // Carry into the seconds when the nanoseconds run past one second.
    if (static_cast<std::uint32_t>(value) >= 1000000000) value = ((value >> 32) + 1) << 32;
  }
  last_ = value;
  return encode(value);
}

}  // namespace vorn::wireguard
