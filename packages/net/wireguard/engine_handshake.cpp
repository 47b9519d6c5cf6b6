/*
 * Receives, rate-limits and answers handshake messages and keeps the table that maps local indices
 * to peers. enqueueHandshake admits datagrams with a valid MAC1 into a bounded queue, and
 * drainHandshakes lets the gate process, answer with a cookie, or drop each one, passing
 * initiations and responses to onInitiation and onResponse. An index entry with a null keypair
 * names a handshake in progress, and one with a keypair names a session; the handlers swap one for
 * the other as sessions are installed. sendInitiation starts the initiator side, and dropKeypair
 * and dropSessions release indices as keypairs go.
 */
#include "wireguard/engine.hpp"

#include "wireguard/session_rules.hpp"

#include <cstring>

namespace vorn::wireguard {
namespace {

// Handshakes handled per turn, so data keeps flowing during a flood.
constexpr int handshakesPerTurn = 16;

SourceAddress sourceOf(const DatagramPort::Endpoint& from) {
  SourceAddress source;
  source.port = from.port();
  // IPv4 fills the first four bytes and sets v4; IPv6 fills all sixteen.
  if (from.address().is_v4()) {
    const auto bytes = from.address().to_v4().to_bytes();
    std::copy(bytes.begin(), bytes.end(), source.address.begin());
    source.v4 = true;
  } else {
    const auto bytes = from.address().to_v6().to_bytes();
    std::copy(bytes.begin(), bytes.end(), source.address.begin());
  }
  return source;
}

}  // namespace

void Engine::enqueueHandshake(std::span<const std::uint8_t> datagram, const Endpoint& from) {
  // MAC1 is cheap and proves the sender knows our public key; anything else
  // waits in the bounded queue.
  if (!gate_ || !gate_->validMac1(datagram) || handshakeQueue_.size() >= HandshakeGate::queueCapacity) return;
  QueuedHandshake& queued = handshakeQueue_.emplace_back();
  std::memcpy(queued.bytes.data(), datagram.data(), datagram.size());
  queued.size = datagram.size();
  queued.from = from;
}

void Engine::drainHandshakes(const Now& now) {
  now_ = now;
  for (int i = 0; i < handshakesPerTurn && !handshakeQueue_.empty() && gate_; ++i) {
    // Taken before popping, so the gate sees the backlog including this message.
    const std::size_t depth = handshakeQueue_.size();
    // Moved out before pop_front, which destroys the queued element.
    const QueuedHandshake message = std::move(handshakeQueue_.front());
    handshakeQueue_.pop_front();
    const std::span<const std::uint8_t> bytes(message.bytes.data(), message.size);
    const SourceAddress source = sourceOf(message.from);
    switch (gate_->admit(bytes, source, depth, now.steady)) {
      case HandshakeGate::Verdict::process:
        // Any message not typed as an initiation is handled as a response.
        if (wire::load32(bytes.data()) == static_cast<std::uint32_t>(wire::Type::initiation)) {
          onInitiation(message);
        } else {
          onResponse(message);
        }
        break;
      case HandshakeGate::Verdict::sendCookie: {
        // Both kinds carry the sender's index at the same place.
        const std::uint32_t sender = wire::load32(bytes.data() + wire::initiation::sender);
        const CookieReplyMessage reply = gate_->cookieReply(bytes, sender, source, now.steady);
        // The cookie reply goes back to the address the message came from.
        bind_.send(message.from, reply);
        break;
      }
      case HandshakeGate::Verdict::drop:
        break;
    }
  }
}

void Engine::onInitiation(const QueuedHandshake& message) {
  if (!identity_) return;
  const std::span<const std::uint8_t> bytes(message.bytes.data(), message.size);
  Peer* found = nullptr;
  // The lookup records the matched peer in found, so the handler gets the Peer and not only its
  // keys.
  auto consumed = consumeInitiation(*identity_, bytes, [&](const Bytes32& remoteStatic) -> const PeerKeys* {
    found = findPeer(remoteStatic);
    return found != nullptr ? &found->keys : nullptr;
  });
  if (!consumed || found == nullptr) return;
  Peer& peer = *found;
  const auto now = now_.steady;
  // A replayed initiation carries an old timestamp; a flood comes too fast.
  if (peer.lastAcceptedTimestamp && !laterThan(consumed->timestamp, *peer.lastAcceptedTimestamp)) return;
  if (peer.lastInitiationConsumed && now - *peer.lastInitiationConsumed < rules::initiationFloodInterval) return;
  // Both marks change only after both checks have passed.
  peer.lastAcceptedTimestamp = consumed->timestamp;
  peer.lastInitiationConsumed = now;

  // The previous handshake's index is released before its state is replaced.
  if (peer.handshake.localIndex != 0) releaseIndex(peer.handshake.localIndex);
  peer.handshake = consumed->state;
  const std::uint32_t remoteIndex = peer.handshake.remoteIndex;
  // Reserved before createResponse and released if that fails.
  const std::uint32_t localIndex = newIndex(&peer);
  ResponseMessage response;
  auto keys = createResponse(peer.keys, localIndex, peer.handshake, response);
  if (!keys) {
    releaseIndex(localIndex);
    return;
  }
  // The peer's endpoint follows the source of the accepted initiation.
  peer.endpoint = message.from;
  peer.rxBytes += message.size;
  peer.cookies.addMacs(response, now);
  // The index now names the new session rather than a handshake.
  dropKeypair(peer.next);
  peer.next = std::make_unique<Keypair>(*keys, now, false, localIndex, remoteIndex);
  // The entry now carries the keypair, so onResponse ignores any response naming this index.
  indices_[localIndex] = IndexEntry{&peer, peer.next.get()};
  sessionDerived(peer);
  authenticatedPacketReceived(peer);
  authenticatedPacketTraversal(peer);
  authenticatedPacketSent(peer);
  sendDatagram(peer, response);
}

void Engine::onResponse(const QueuedHandshake& message) {
  if (!identity_) return;
  const std::span<const std::uint8_t> bytes(message.bytes.data(), message.size);
  const auto entry = indices_.find(wire::load32(bytes.data() + wire::response::receiver));
  // Only entries with a null keypair name a pending handshake; session indices are ignored here.
  if (entry == indices_.end() || entry->second.keypair != nullptr) return;
  Peer& peer = *entry->second.peer;
  const std::uint32_t localIndex = peer.handshake.localIndex;
  // A response to an initiation since replaced names an index the peer no longer holds.
  if (localIndex != entry->first) return;
  auto keys = consumeResponse(*identity_, peer.keys, peer.handshake, bytes);
  if (!keys) return;
  peer.endpoint = message.from;
  peer.rxBytes += message.size;
  installInitiatorSession(peer, *keys, localIndex, wire::load32(bytes.data() + wire::response::sender));
  sessionDerived(peer);
  handshakeComplete(peer);
  authenticatedPacketReceived(peer);
  authenticatedPacketTraversal(peer);
  // The responder needs a packet on the new session to start using it.
  sendKeepalive(peer);
}

void Engine::onCookieReply(std::span<const std::uint8_t> datagram) {
  // An index of either a handshake or a session routes the cookie to its peer.
  const auto entry = indices_.find(wire::load32(datagram.data() + wire::cookieReply::receiver));
  if (entry == indices_.end()) return;
  entry->second.peer->cookies.consumeReply(datagram, now_.steady);
}

void Engine::sendInitiation(Peer& peer, bool isRetry) {
  // The count resets even when nothing is sent below.
  if (!isRetry) peer.handshakeAttempts = 0;
  if (!up_ || !identity_ || !peer.endpoint) return;
  const auto now = now_.steady;
  if (!rules::initiationAllowed(peer.lastInitiationSent.has_value(),
                                peer.lastInitiationSent ? now - *peer.lastInitiationSent : Clock::duration{},
                                timing_)) {
    return;
  }
  // Recorded before building the message, so a failed attempt still counts for rate limiting.
  peer.lastInitiationSent = now;
  if (peer.handshake.localIndex != 0) releaseIndex(peer.handshake.localIndex);
  InitiationMessage message;
  const std::uint32_t localIndex = newIndex(&peer);
  if (!createInitiation(*identity_, peer.keys, localIndex, timestamps_.next(now_.wall), peer.handshake, message)) {
    releaseIndex(localIndex);
    // On failure no handshake state or index is left behind.
    peer.handshake.wipe();
    return;
  }
  peer.cookies.addMacs(message, now);
  authenticatedPacketTraversal(peer);
  authenticatedPacketSent(peer);
  sendDatagram(peer, message);
  handshakeInitiated(peer);
}

void Engine::installInitiatorSession(Peer& peer, const TransportKeys& keys, std::uint32_t localIndex,
                                     std::uint32_t remoteIndex) {
  // As initiator the new session is confirmed at once; an unconfirmed one
  // we derived as responder is superseded.
  dropKeypair(peer.next);
  dropKeypair(peer.previous);
  // Rotation: the old previous is dropped, current becomes previous, and the new keypair becomes
  // current.
  peer.previous = std::move(peer.current);
  peer.current = std::make_unique<Keypair>(keys, now_.steady, true, localIndex, remoteIndex);
  // The index now names the session rather than the handshake.
  indices_[localIndex] = IndexEntry{&peer, peer.current.get()};
}

std::uint32_t Engine::newIndex(Peer* peer) {
  std::uint32_t index;
  do {
    index = randomUint32();
  } while (index == 0 || indices_.contains(index));
  indices_.emplace(index, IndexEntry{peer, nullptr});
  return index;
}

void Engine::releaseIndex(std::uint32_t index) { indices_.erase(index); }

void Engine::dropKeypair(std::unique_ptr<Keypair>& slot) {
  if (!slot) return;
  // The index is freed with its keypair, so no entry points at a destroyed session.
  releaseIndex(slot->localIndex);
  slot.reset();
}

void Engine::dropSessions(Peer& peer) {
  dropKeypair(peer.previous);
  dropKeypair(peer.current);
  dropKeypair(peer.next);
  if (peer.handshake.localIndex != 0) releaseIndex(peer.handshake.localIndex);
  peer.handshake.wipe();
}

}  // namespace vorn::wireguard
