/*
 * Sorts incoming handshake messages into process, send a cookie, or drop, so that costly handshake
 * work can be held back while the handshake queue is busy. A message is always processed while the
 * queue is not loaded. Under load, it must carry a MAC2 that proves it holds our cookie, and then
 * it still passes a per-source token bucket. The same address-and-port bytes feed both the MAC2
 * check and the cookie reply.
 */
#include "wireguard/handshake_gate.hpp"

#include <algorithm>
#include <chrono>

namespace vorn::wireguard {
namespace {

using namespace std::chrono_literals;

// With 20 packets per second this is 50,000,000 ns of credit per packet, and the cap holds a burst
// of 5, or 250,000,000 ns.
constexpr std::int64_t tokenCost = std::chrono::nanoseconds(1s).count() / RateLimiter::packetsPerSecond;
constexpr std::int64_t maxTokens = tokenCost * RateLimiter::burst;

// IPv4 sources use all four bytes and set the top bit. IPv6 sources use only the first eight
// bytes, so every address in one /64 shares a bucket.
std::uint64_t limiterKey(const SourceAddress& source) {
  std::uint64_t key = 0;
  const std::size_t used = source.v4 ? 4 : 8;  // whole IPv4 address, IPv6 /64
  for (std::size_t i = 0; i < used; ++i) key = key << 8 | source.address[i];
  return source.v4 ? key | (std::uint64_t{1} << 63) : key;
}

}  // namespace

std::array<std::uint8_t, 18> SourceAddress::cookieInput() const {
  std::array<std::uint8_t, 18> out{};
  const std::size_t length = v4 ? 4 : 16;
  std::copy_n(address.begin(), length, out.begin());
  // The port goes in big-endian right after the address, at byte 4 for IPv4 or byte 16 for IPv6.
  out[length] = static_cast<std::uint8_t>(port >> 8);
  out[length + 1] = static_cast<std::uint8_t>(port);
  return out;
}

bool RateLimiter::allow(const SourceAddress& source, Clock::time_point now) {
  // A bucket idle for a second would have refilled past its cap (1 s exceeds 250 ms), so dropping
  // it loses nothing. lastSweep_ starts at the epoch, so the first call sweeps.
  if (now - lastSweep_ >= 1s) sweep(now);
  const std::uint64_t key = limiterKey(source);
  auto found = buckets_.find(key);
  if (found == buckets_.end()) {
    // Once 4096 sources are tracked, unknown sources are refused until a sweep frees slots.
    if (buckets_.size() >= maxSources) return false;
    // A new source starts full and pays for this packet at once.
    buckets_.emplace(key, Bucket{maxTokens - tokenCost, now});
    return true;
  }
  Bucket& bucket = found->second;
  // For example, a source that has used up its five-packet burst regains one packet after 50 ms.
  bucket.tokens = std::min(maxTokens, bucket.tokens + std::chrono::nanoseconds(now - bucket.last).count());
  bucket.last = now;
  if (bucket.tokens < tokenCost) return false;
  bucket.tokens -= tokenCost;
  return true;
}

void RateLimiter::sweep(Clock::time_point now) {
  std::erase_if(buckets_, [now](const auto& entry) { return now - entry.second.last >= 1s; });
  lastSweep_ = now;
}

HandshakeGate::HandshakeGate(const Bytes32& ourPublicKey, std::chrono::milliseconds cookieLifetime)
    : checker_(ourPublicKey, cookieLifetime) {}

HandshakeGate::Verdict HandshakeGate::admit(std::span<const std::uint8_t> message, const SourceAddress& source,
                                            std::size_t queueDepth, Clock::time_point now) {
  if (!underLoad(queueDepth, now)) return Verdict::process;
  const auto input = source.cookieInput();
  if (!checker_.validMac2(message, ByteView(input.data(), source.cookieInputSize()), now)) return Verdict::sendCookie;
  return limiter_.allow(source, now) ? Verdict::process : Verdict::drop;
}

CookieReplyMessage HandshakeGate::cookieReply(std::span<const std::uint8_t> message, std::uint32_t receiver,
                                              const SourceAddress& source, Clock::time_point now) {
  const auto input = source.cookieInput();
  return checker_.makeReply(message, receiver, ByteView(input.data(), source.cookieInputSize()), now);
}

bool HandshakeGate::underLoad(std::size_t queueDepth, Clock::time_point now) {
  if (queueDepth >= loadedDepth) {
    lastLoaded_ = now;
    return true;
  }
  // Load persists for one second after the depth last reached 128.
  return lastLoaded_ && now - *lastLoaded_ < 1s;
}

}  // namespace vorn::wireguard
