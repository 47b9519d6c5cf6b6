#pragma once
// The protocol's timer values. The product always uses the defaults; tests
// shorten them so that rekeying and expiry can be watched in seconds.
#include <chrono>
#include <cstdint>

namespace vorn::wireguard {

struct Timing {
  std::chrono::milliseconds rekeyAfterTime{120000};
  std::chrono::milliseconds rejectAfterTime{180000};
  std::chrono::milliseconds rekeyTimeout{5000};
  std::chrono::milliseconds keepaliveTimeout{10000};
  std::chrono::milliseconds rekeyAttemptTime{90000};
  // Upper bound of the random delay added to each handshake retry.
  std::chrono::milliseconds rekeyTimeoutJitter{333};
  // How long a cookie secret (ours) or a received cookie (theirs) stays valid.
  std::chrono::milliseconds cookieRefreshTime{120000};
  std::uint64_t rekeyAfterMessages = std::uint64_t{1} << 60;
  std::uint64_t rejectAfterMessages = ~std::uint64_t{0} - (std::uint64_t{1} << 13);

  // Keys are zeroed after this long without a new handshake (540 s by default).
  std::chrono::milliseconds keyLifetime() const { return rejectAfterTime * 3; }
  // Handshake attempts per burst: 18 by default.
  int maxHandshakeAttempts() const { return static_cast<int>(rekeyAttemptTime / rekeyTimeout); }
};

}  // namespace vorn::wireguard
