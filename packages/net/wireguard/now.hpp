#pragma once
// The time of the event the engine is handling, read by its caller: the
// steady clock for every protocol timer, the wall clock only for handshake
// timestamps and the time reported for the latest handshake.
#include <chrono>

namespace vorn::wireguard {

struct Now {
  std::chrono::steady_clock::time_point steady;
  std::chrono::system_clock::time_point wall;
};

}  // namespace vorn::wireguard
