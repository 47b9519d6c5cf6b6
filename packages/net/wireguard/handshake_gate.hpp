#pragma once
// Decides what happens to an incoming handshake message before any costly
// Diffie-Hellman work: MAC1 must be right; while the handshake queue is
// loaded, MAC2 (proof of a cookie from us) is also required, and each source
// is held to a small rate.
#include "wireguard/cookie.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <unordered_map>

namespace vorn::wireguard {

// The source of a datagram: an IPv4 or IPv6 address and a port.
struct SourceAddress {
  std::array<std::uint8_t, 16> address{};
  bool v4 = false;
  std::uint16_t port = 0;

  // Address then port, the input of the cookie MAC.
  std::array<std::uint8_t, 18> cookieInput() const;
  std::size_t cookieInputSize() const { return (v4 ? 4 : 16) + 2; }
};

// A token bucket per IPv4 address or IPv6 /64.
class RateLimiter {
 public:
  static constexpr int packetsPerSecond = 20;
  static constexpr int burst = 5;
  static constexpr std::size_t maxSources = 4096;

  bool allow(const SourceAddress& source, Clock::time_point now);

 private:
  struct Bucket {
    std::int64_t tokens;  // nanoseconds of credit
    Clock::time_point last;
  };
  void sweep(Clock::time_point now);

  std::unordered_map<std::uint64_t, Bucket> buckets_;
  Clock::time_point lastSweep_{};
};

class HandshakeGate {
 public:
  enum class Verdict : std::uint8_t { process, sendCookie, drop };
  static constexpr std::size_t queueCapacity = 1024;
  // The queue counts as loaded from one eighth full, and stays so for a
  // second afterwards so that an attacker cannot toggle it cheaply.
  static constexpr std::size_t loadedDepth = queueCapacity / 8;

  HandshakeGate(const Bytes32& ourPublicKey, std::chrono::milliseconds cookieLifetime);

  bool validMac1(std::span<const std::uint8_t> message) const { return checker_.validMac1(message); }
  // For a message whose MAC1 is valid, given the queue depth when it is taken.
  Verdict admit(std::span<const std::uint8_t> message, const SourceAddress& source, std::size_t queueDepth,
                Clock::time_point now);
  CookieReplyMessage cookieReply(std::span<const std::uint8_t> message, std::uint32_t receiver,
                                 const SourceAddress& source, Clock::time_point now);

 private:
  bool underLoad(std::size_t queueDepth, Clock::time_point now);

  CookieChecker checker_;
  RateLimiter limiter_;
  std::optional<Clock::time_point> lastLoaded_;
};

}  // namespace vorn::wireguard
