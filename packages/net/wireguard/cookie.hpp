#pragma once
// MAC1/MAC2 and cookie replies, the protocol's defence against handshake
// floods. The checker guards our own handshake input; the generator adds
// MACs to the handshakes we send to one peer and keeps the cookie it gave us.
#include "wireguard/crypto.hpp"

#include <chrono>
#include <optional>
#include <span>

namespace vorn::wireguard {

using CookieReplyMessage = std::array<std::uint8_t, 64>;
using Clock = std::chrono::steady_clock;

class CookieChecker {
 public:
  CookieChecker(const Bytes32& ourPublicKey, std::chrono::milliseconds secretLifetime);

  // `message` is a whole initiation or response, MAC fields included.
  bool validMac1(std::span<const std::uint8_t> message) const;
  // MAC2 made with the cookie that `source` would get from us now.
  bool validMac2(std::span<const std::uint8_t> message, ByteView source, Clock::time_point now);
  // The cookie reply to `message`, addressed to the sender index `receiver`.
  CookieReplyMessage makeReply(std::span<const std::uint8_t> message, std::uint32_t receiver, ByteView source,
                               Clock::time_point now);

 private:
  Mac cookieFor(ByteView source, Clock::time_point now);

  Bytes32 mac1Key_;
  Bytes32 cookieKey_;
  Secret secret_;
  std::optional<Clock::time_point> secretBorn_;
  std::chrono::milliseconds secretLifetime_;
};

class CookieGenerator {
 public:
  CookieGenerator(const Bytes32& peerPublicKey, std::chrono::milliseconds cookieLifetime);

  // Fills MAC1 and, while we hold a fresh cookie from the peer, MAC2.
  void addMacs(std::span<std::uint8_t> message, Clock::time_point now);
  // Takes a cookie reply to the last message we MACed; false when it does
  // not decrypt (forged or stale).
  bool consumeReply(std::span<const std::uint8_t> reply, Clock::time_point now);

 private:
  Bytes32 mac1Key_;
  Bytes32 cookieKey_;
  Mac cookie_{};
  std::optional<Clock::time_point> cookieReceived_;
  std::optional<Mac> lastMac1_;
  std::chrono::milliseconds cookieLifetime_;
};

// Where the MACs sit: the last 32 bytes of an initiation or a response.
inline std::size_t mac1Offset(std::size_t messageSize) { return messageSize - 2 * macSize; }
inline std::size_t mac2Offset(std::size_t messageSize) { return messageSize - macSize; }

}  // namespace vorn::wireguard
