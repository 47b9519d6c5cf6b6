#include "wireguard/engine.hpp"

#include "wireguard/session_rules.hpp"

#include <random>

namespace vorn::wireguard {

void Engine::createTimers(Peer& peer) {
  Peer* p = &peer;
  peer.retransmitHandshake = std::make_unique<LazyTimer>(executor_, [this, p] { onRetransmitHandshake(*p); });
  peer.sendKeepalive = std::make_unique<LazyTimer>(executor_, [this, p] { onSendKeepalive(*p); });
  peer.newHandshake = std::make_unique<LazyTimer>(executor_, [this, p] { sendInitiation(*p, false); });
  peer.zeroKeyMaterial = std::make_unique<LazyTimer>(executor_, [this, p] { onZeroKeyMaterial(*p); });
  peer.persistentKeepalive = std::make_unique<LazyTimer>(executor_, [this, p] {
    if (p->keepaliveInterval > 0) sendKeepalive(*p);
  });
}

std::chrono::milliseconds Engine::jitter() {
  const auto bound = static_cast<std::uint32_t>(timing_.rekeyTimeoutJitter.count());
  if (bound == 0) return std::chrono::milliseconds(0);
  return std::chrono::milliseconds(std::uniform_int_distribution<std::uint32_t>(0, bound)(jitterSource_));
}

// Data left without a reply: expect the peer to answer within the keepalive
// time, else assume it lost our session and start a new one.
void Engine::dataSent(Peer& peer) {
  if (!peer.newHandshake->pending()) peer.newHandshake->arm(rules::unansweredDataLimit(jitter(), timing_));
}

// Data received: if we send nothing back soon, a keepalive tells the peer
// that its packets arrived.
void Engine::dataReceived(Peer& peer) {
  if (!peer.sendKeepalive->pending()) {
    peer.sendKeepalive->arm(timing_.keepaliveTimeout);
  } else {
    peer.needAnotherKeepalive = true;
  }
}

void Engine::authenticatedPacketSent(Peer& peer) { peer.sendKeepalive->stop(); }

void Engine::authenticatedPacketReceived(Peer& peer) { peer.newHandshake->stop(); }

void Engine::authenticatedPacketTraversal(Peer& peer) {
  if (peer.keepaliveInterval > 0) peer.persistentKeepalive->arm(std::chrono::seconds(peer.keepaliveInterval));
}

void Engine::handshakeInitiated(Peer& peer) {
  if (!peer.unansweredSince) peer.unansweredSince = Clock::now();
  peer.retransmitHandshake->arm(rules::retryDelay(jitter(), timing_));
}

void Engine::handshakeComplete(Peer& peer) {
  peer.retransmitHandshake->stop();
  peer.unansweredSince.reset();
  peer.handshakeAttempts = 0;
  peer.sentLastMinuteHandshake = false;
  peer.lastHandshake = std::chrono::system_clock::now();
}

void Engine::sessionDerived(Peer& peer) { peer.zeroKeyMaterial->arm(timing_.keyLifetime()); }

void Engine::onRetransmitHandshake(Peer& peer) {
  if (rules::retriesExhausted(peer.handshakeAttempts, timing_)) {
    // Give up until new traffic asks again; what waited is dropped.
    peer.staged.clear();
    peer.unansweredSince.reset();
    if (!peer.zeroKeyMaterial->pending()) peer.zeroKeyMaterial->arm(timing_.keyLifetime());
    return;
  }
  ++peer.handshakeAttempts;
  if (unansweredHook_ && peer.unansweredSince) {
    unansweredHook_(peer.keys.remoteStatic, *peer.unansweredSince, peer.endpoint);
  }
  sendInitiation(peer, true);
}

void Engine::onSendKeepalive(Peer& peer) {
  sendKeepalive(peer);
  if (peer.needAnotherKeepalive) {
    peer.needAnotherKeepalive = false;
    peer.sendKeepalive->arm(timing_.keepaliveTimeout);
  }
}

void Engine::onZeroKeyMaterial(Peer& peer) { dropSessions(peer); }

}  // namespace vorn::wireguard
