/*
 * Computes and checks the two MACs that end each handshake message, and builds and reads cookie
 * replies. Both classes hash the same labels with a public key, the checker with ours and the
 * generator with the peer's, so one side's generator yields the keys the other side's checker
 * expects. The checker's cookie is a MAC of the sender's address under a random secret it renews
 * lazily. The generator keeps the MAC1 it last sent, because a cookie reply opens only with that
 * MAC1 as associated data.
 */
#include "wireguard/cookie.hpp"

#include "wireguard/messages.hpp"

#include <cstring>
#include <string_view>

namespace vorn::wireguard {
namespace {

constexpr std::string_view labelMac1 = "mac1----";
constexpr std::string_view labelCookie = "cookie--";

Bytes32 labelledKey(std::string_view label, const Bytes32& publicKey) {
  return hash({ByteView(reinterpret_cast<const std::uint8_t*>(label.data()), label.size()), publicKey});
}

// Covers the message up to the given field: for a 148-byte message, MAC1 covers bytes 0 to 115 and
// MAC2 covers bytes 0 to 131, MAC1 included.
Mac macOver(ByteView key, std::span<const std::uint8_t> message, std::size_t end) {
  return mac(key, message.first(end));
}

}  // namespace

CookieChecker::CookieChecker(const Bytes32& ourPublicKey, std::chrono::milliseconds secretLifetime)
    : mac1Key_(labelledKey(labelMac1, ourPublicKey)),
      cookieKey_(labelledKey(labelCookie, ourPublicKey)),
      secretLifetime_(secretLifetime) {}

bool CookieChecker::validMac1(std::span<const std::uint8_t> message) const {
  const std::size_t offset = mac1Offset(message.size());
  const Mac expected = macOver(mac1Key_, message, offset);
  return equalConstantTime(expected, message.subspan(offset, macSize));
}

bool CookieChecker::validMac2(std::span<const std::uint8_t> message, ByteView source, Clock::time_point now) {
  // A cookie can only be valid while the secret that made it is current.
  if (!secretBorn_ || now - *secretBorn_ >= secretLifetime_) return false;
  // The check above means cookieFor cannot renew the secret here, so the expected MAC uses the
  // same secret that any earlier reply was made with.
  const Mac cookie = cookieFor(source, now);
  const std::size_t offset = mac2Offset(message.size());
  const Mac expected = macOver(cookie, message, offset);
  return equalConstantTime(expected, message.subspan(offset, macSize));
}

CookieReplyMessage CookieChecker::makeReply(std::span<const std::uint8_t> message, std::uint32_t receiver,
                                            ByteView source, Clock::time_point now) {
  namespace m = wire::cookieReply;
  CookieReplyMessage reply{};
  wire::storeType(reply.data(), wire::Type::cookieReply);
  wire::store32(reply.data() + m::receiver, receiver);
  randomBytes(std::span(reply.data() + m::nonce, xNonceSize));
  Mac cookie = cookieFor(source, now);
  // Sealed with a fresh random 24-byte nonce and with the message's MAC1 as associated data, so
  // the peer accepts it only as a reply to that message.
  xaeadSeal(reply.data() + m::encryptedCookie, cookieKey_, ByteView(reply.data() + m::nonce, xNonceSize), cookie,
            message.subspan(mac1Offset(message.size()), macSize));
  wipe(cookie);
  return reply;
}

Mac CookieChecker::cookieFor(ByteView source, Clock::time_point now) {
  // The secret is made on first use and renewed once secretLifetime_ has passed, which also
  // invalidates every cookie made from the old one.
  if (!secretBorn_ || now - *secretBorn_ >= secretLifetime_) {
    randomBytes(secret_.bytes());
    secretBorn_ = now;
  }
  return mac(secret_.view(), source);
}

CookieGenerator::CookieGenerator(const Bytes32& peerPublicKey, std::chrono::milliseconds cookieLifetime)
    : mac1Key_(labelledKey(labelMac1, peerPublicKey)),
      cookieKey_(labelledKey(labelCookie, peerPublicKey)),
      cookieLifetime_(cookieLifetime) {}

void CookieGenerator::addMacs(std::span<std::uint8_t> message, Clock::time_point now) {
  const std::size_t offset1 = mac1Offset(message.size());
  const Mac mac1 = macOver(mac1Key_, message, offset1);
  std::memcpy(message.data() + offset1, mac1.data(), macSize);
  lastMac1_ = mac1;

  const std::size_t offset2 = mac2Offset(message.size());
  if (cookieReceived_ && now - *cookieReceived_ < cookieLifetime_) {
    // MAC2 covers the MAC1 written just above; while no cookie is younger than cookieLifetime_,
    // the field stays zero.
    const Mac mac2 = macOver(cookie_, message, offset2);
    std::memcpy(message.data() + offset2, mac2.data(), macSize);
  } else {
    std::memset(message.data() + offset2, 0, macSize);
  }
}

bool CookieGenerator::consumeReply(std::span<const std::uint8_t> reply, Clock::time_point now) {
  namespace m = wire::cookieReply;
  if (!lastMac1_ || reply.size() != m::size) return false;
  Mac cookie;
  if (!xaeadOpen(cookie.data(), cookieKey_, reply.subspan(m::nonce, xNonceSize),
                 reply.subspan(m::encryptedCookie, macSize + aeadTagSize), *lastMac1_)) {
    return false;
  }
  cookie_ = cookie;
  cookieReceived_ = now;
  // Cleared so that a second reply to the same message is refused.
  lastMac1_.reset();
  return true;
}

}  // namespace vorn::wireguard
