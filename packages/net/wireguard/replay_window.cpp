/*
 * Tracks received counters in a ring of 64 blocks of 64 bits, indexed by counter modulo the ring
 * size. For example, when the highest counter jumps from 100 (block 1) to 300 (block 4), accept
 * clears blocks 2 to 4 before setting bit 300 % 64.
 */
#include "wireguard/replay_window.hpp"

#include <algorithm>

namespace vorn::wireguard {

bool ReplayWindow::mayAccept(std::uint64_t counter) const {
  if (!any_ || counter > highest_) return true;
  // Counters 4032 or more below the highest would fall in blocks that have already been reused.
  if (highest_ - counter >= windowSize) return false;
  const std::uint64_t block = (counter / blockBits) % blocks;
  return (bits_[block] & (std::uint64_t{1} << (counter % blockBits))) == 0;
}

bool ReplayWindow::accept(std::uint64_t counter) {
  if (!mayAccept(counter)) return false;
  const std::uint64_t block = counter / blockBits;
  if (any_ && counter > highest_) {
    // Clear the blocks that the window slides over, at most the whole ring.
    const std::uint64_t current = highest_ / blockBits;
    // A jump of 64 blocks or more clears every block once, not more.
    const std::uint64_t toClear = std::min(block - current, blocks);
    for (std::uint64_t i = 1; i <= toClear; ++i) bits_[(current + i) % blocks] = 0;
  }
  if (!any_ || counter > highest_) {
    highest_ = counter;
    any_ = true;
  }
  bits_[block % blocks] |= std::uint64_t{1} << (counter % blockBits);
  return true;
}

}  // namespace vorn::wireguard
