#include "wireguard/engine.hpp"

#include "wireguard/session_rules.hpp"

#include <random>

namespace vorn::wireguard {

void Engine::arm(Peer& peer, PeerTimer timer, Clock::duration after) {
  const Clock::time_point at = now_.steady + after;
  peer.deadlines[static_cast<std::size_t>(timer)] = at;
  // Only ever moved earlier here: a later deadline is found when the earlier
  // one is reached, which keeps arming on every packet cheap.
  if (!earliestDeadline_ || at < *earliestDeadline_) earliestDeadline_ = at;
}

void Engine::onTimer(const Now& now) {
  now_ = now;
  for (auto& owned : peers_) {
    Peer& peer = *owned;
    // What expired by now fires in the order of its deadlines; an action that
    // re-arms a timer waits for the next call even if it is due already.
    std::array<std::optional<Clock::time_point>, peerTimerCount> due{};
    for (std::size_t i = 0; i < peerTimerCount; ++i) {
      if (peer.deadlines[i] && *peer.deadlines[i] <= now.steady) due[i] = peer.deadlines[i];
    }
    while (true) {
      std::optional<std::size_t> first;
      for (std::size_t i = 0; i < peerTimerCount; ++i) {
        if (due[i] && (!first || *due[i] < *due[*first])) first = i;
      }
      if (!first) break;
      // An earlier action may have stopped or moved it.
      const bool unchanged = peer.deadlines[*first] == due[*first];
      due[*first].reset();
      if (!unchanged) continue;
      peer.deadlines[*first].reset();
      expire(peer, static_cast<PeerTimer>(*first));
    }
  }
  earliestDeadline_.reset();
  for (const auto& peer : peers_) {
    for (const auto& deadline : peer->deadlines) {
      if (deadline && (!earliestDeadline_ || *deadline < *earliestDeadline_)) earliestDeadline_ = deadline;
    }
  }
}

void Engine::expire(Peer& peer, PeerTimer timer) {
  switch (timer) {
    case PeerTimer::retransmitHandshake:
      onRetransmitHandshake(peer);
      break;
    case PeerTimer::sendKeepalive:
      onSendKeepalive(peer);
      break;
    case PeerTimer::newHandshake:
      sendInitiation(peer, false);
      break;
    case PeerTimer::zeroKeyMaterial:
      onZeroKeyMaterial(peer);
      break;
    case PeerTimer::persistentKeepalive:
      if (peer.keepaliveInterval > 0) sendKeepalive(peer);
      break;
  }
}

std::chrono::milliseconds Engine::jitter() {
  const auto bound = static_cast<std::uint32_t>(timing_.rekeyTimeoutJitter.count());
  if (bound == 0) return std::chrono::milliseconds(0);
  return std::chrono::milliseconds(std::uniform_int_distribution<std::uint32_t>(0, bound)(jitterSource_));
}

// Data left without a reply: expect the peer to answer within the keepalive
// time, else assume it lost our session and start a new one.
void Engine::dataSent(Peer& peer) {
  if (!pending(peer, PeerTimer::newHandshake)) {
    arm(peer, PeerTimer::newHandshake, rules::unansweredDataLimit(jitter(), timing_));
  }
}

// Data received: if we send nothing back soon, a keepalive tells the peer
// that its packets arrived.
void Engine::dataReceived(Peer& peer) {
  if (!pending(peer, PeerTimer::sendKeepalive)) {
    arm(peer, PeerTimer::sendKeepalive, timing_.keepaliveTimeout);
  } else {
    peer.needAnotherKeepalive = true;
  }
}

void Engine::authenticatedPacketSent(Peer& peer) { stop(peer, PeerTimer::sendKeepalive); }

void Engine::authenticatedPacketReceived(Peer& peer) { stop(peer, PeerTimer::newHandshake); }

void Engine::authenticatedPacketTraversal(Peer& peer) {
  if (peer.keepaliveInterval > 0) {
    arm(peer, PeerTimer::persistentKeepalive, std::chrono::seconds(peer.keepaliveInterval));
  }
}

void Engine::handshakeInitiated(Peer& peer) {
  if (!peer.unansweredSince) peer.unansweredSince = now_.steady;
  arm(peer, PeerTimer::retransmitHandshake, rules::retryDelay(jitter(), timing_));
}

void Engine::handshakeComplete(Peer& peer) {
  stop(peer, PeerTimer::retransmitHandshake);
  peer.unansweredSince.reset();
  peer.handshakeAttempts = 0;
  peer.sentLastMinuteHandshake = false;
  peer.lastHandshake = now_.wall;
}

void Engine::sessionDerived(Peer& peer) { arm(peer, PeerTimer::zeroKeyMaterial, timing_.keyLifetime()); }

void Engine::onRetransmitHandshake(Peer& peer) {
  if (rules::retriesExhausted(peer.handshakeAttempts, timing_)) {
    // Give up until new traffic asks again; what waited is dropped.
    peer.staged.clear();
    peer.unansweredSince.reset();
    if (!pending(peer, PeerTimer::zeroKeyMaterial)) arm(peer, PeerTimer::zeroKeyMaterial, timing_.keyLifetime());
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
    arm(peer, PeerTimer::sendKeepalive, timing_.keepaliveTimeout);
  }
}

void Engine::onZeroKeyMaterial(Peer& peer) { dropSessions(peer); }

}  // namespace vorn::wireguard
