#pragma once
// Everything the engine keeps about one peer. Owned by the engine and used
// only on the tunnel executor.
#include "wireguard/cookie.hpp"
#include "wireguard/noise.hpp"
#include "wireguard/replay_window.hpp"
#include "wireguard/transport_cipher.hpp"

#include <boost/asio/ip/udp.hpp>

#include <array>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

namespace vorn::wireguard {

struct Peer;

// One session's keys in both directions.
struct Keypair {
  Keypair(const TransportKeys& keys, Clock::time_point createdAt, bool initiatorSide, std::uint32_t local,
          std::uint32_t remote)
      : sender(keys.send.bytes(), true),
        receiver(keys.receive.bytes(), false),
        created(createdAt),
        initiator(initiatorSide),
        localIndex(local),
        remoteIndex(remote) {}

  TransportCipher sender;
  TransportCipher receiver;
  ReplayWindow replay;
  std::uint64_t nextCounter = 0;
  Clock::time_point created;
  bool initiator;
  std::uint32_t localIndex;
  std::uint32_t remoteIndex;
};

// What a peer's timers do when they expire; each has at most one deadline.
enum class PeerTimer : std::uint8_t {
  retransmitHandshake,
  sendKeepalive,
  newHandshake,
  zeroKeyMaterial,
  persistentKeepalive,
};
inline constexpr std::size_t peerTimerCount = 5;

struct Peer {
  Peer(const Bytes32& publicKey, std::chrono::milliseconds cookieLifetime)
      : cookies(publicKey, cookieLifetime) {
    keys.remoteStatic = publicKey;
  }

  PeerKeys keys;
  CookieGenerator cookies;
  HandshakeState handshake;
  std::optional<Tai64n> lastAcceptedTimestamp;
  std::optional<Clock::time_point> lastInitiationConsumed;
  std::optional<Clock::time_point> lastInitiationSent;
  std::optional<boost::asio::ip::udp::endpoint> endpoint;
  std::uint16_t keepaliveInterval = 0;  // seconds, 0 = off

  // previous: still accepted while the peer switches; current: used to send;
  // next: derived as responder, used once the initiator has sent on it.
  std::unique_ptr<Keypair> previous;
  std::unique_ptr<Keypair> current;
  std::unique_ptr<Keypair> next;

  // Outbound packets waiting for a session; an empty one is a keepalive.
  std::deque<std::vector<std::uint8_t>> staged;

  std::uint64_t txBytes = 0;
  std::uint64_t rxBytes = 0;
  std::optional<std::chrono::system_clock::time_point> lastHandshake;

  int handshakeAttempts = 0;
  // The first initiation that has gone unanswered so far; cleared by a
  // completed handshake or when retries give up.
  std::optional<Clock::time_point> unansweredSince;
  bool sentLastMinuteHandshake = false;
  bool needAnotherKeepalive = false;

  // When each timer expires, by PeerTimer; empty while it is stopped. The
  // engine acts on them when its caller tells it the time has come.
  std::array<std::optional<Clock::time_point>, peerTimerCount> deadlines;
};

}  // namespace vorn::wireguard
