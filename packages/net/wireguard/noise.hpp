#pragma once
// The Noise_IKpsk2 handshake: building and reading initiation and response
// messages and deriving the transport keys. MACs are added by the caller.
#include "wireguard/crypto.hpp"
#include "wireguard/messages.hpp"
#include "wireguard/tai64n.hpp"

#include <array>
#include <functional>
#include <optional>

namespace vorn::wireguard {

using InitiationMessage = std::array<std::uint8_t, wire::initiation::size>;
using ResponseMessage = std::array<std::uint8_t, wire::response::size>;

// What one side knows about the other before any handshake.
struct PeerKeys {
  Bytes32 remoteStatic{};
  Secret presharedKey;
  // DH(our static, their static), computed once per key change.
  Secret staticShared;
  bool staticSharedValid = false;
};

// The state of one handshake in progress; wiped as soon as it is used up.
struct HandshakeState {
  enum class Stage : std::uint8_t { none, initiationCreated, initiationConsumed };
  Stage stage = Stage::none;
  Secret hash;
  Secret chainKey;
  Secret localEphemeral;
  Bytes32 remoteEphemeral{};
  std::uint32_t localIndex = 0;
  std::uint32_t remoteIndex = 0;

  void wipe();
};

struct TransportKeys {
  Secret send;
  Secret receive;
};

// The parts of a received initiation that decide whether to answer it.
struct ConsumedInitiation {
  Bytes32 remoteStatic{};
  Tai64n timestamp{};
  HandshakeState state;
};

// Fills everything but the MACs; `state` becomes initiationCreated.
[[nodiscard]] bool createInitiation(const StaticKeyPair& self, const PeerKeys& peer, std::uint32_t localIndex,
                                    const Tai64n& timestamp, HandshakeState& state, InitiationMessage& out);

// `peerFor` maps a decrypted static key to the keys of a known peer, or null.
using PeerLookup = std::function<const PeerKeys*(const Bytes32& remoteStatic)>;
std::optional<ConsumedInitiation> consumeInitiation(const StaticKeyPair& self, std::span<const std::uint8_t> message,
                                                    const PeerLookup& peerFor);

// Answers a consumed initiation and returns the responder's keys; the state
// is wiped afterwards.
std::optional<TransportKeys> createResponse(const PeerKeys& peer, std::uint32_t localIndex, HandshakeState& state,
                                            ResponseMessage& out);

// Completes our initiation with the peer's response and returns the
// initiator's keys; the state is wiped on success.
std::optional<TransportKeys> consumeResponse(const StaticKeyPair& self, const PeerKeys& peer, HandshakeState& state,
                                             std::span<const std::uint8_t> message);

}  // namespace vorn::wireguard
