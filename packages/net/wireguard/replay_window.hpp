#pragma once
// Sliding window over received transport counters (the bitmap scheme of
// RFC 6479): a counter is accepted once, and only if it is newer than the
// highest seen or at most windowSize below it.
#include <array>
#include <cstdint>

namespace vorn::wireguard {

class ReplayWindow {
 public:
  static constexpr std::uint64_t blockBits = 64;
  static constexpr std::uint64_t blocks = 64;
  // One block of the ring is always the one being filled, so it does not count.
  static constexpr std::uint64_t windowSize = (blocks - 1) * blockBits;

  // Cheap test before decryption: could this counter still be accepted?
  bool mayAccept(std::uint64_t counter) const;
  // After authentication: records the counter; false when it was seen or too old.
  bool accept(std::uint64_t counter);

 private:
  std::array<std::uint64_t, blocks> bits_{};
  std::uint64_t highest_ = 0;
  bool any_ = false;
};

}  // namespace vorn::wireguard
