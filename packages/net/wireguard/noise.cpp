/*
 * Runs the two messages of the Noise IKpsk2 handshake for both roles. Each side keeps a running
 * hash and chaining key in HandshakeState and mixes in every public value and ciphertext in the
 * same order as its peer. Any difference in that order makes the AEAD checks fail. The initiator
 * calls createInitiation and later consumeResponse. The responder calls consumeInitiation and then
 * createResponse. Stage checks enforce that order. Both completing calls finish in deriveKeys,
 * which splits the chaining key into transport keys and wipes the state.
 */
#include "wireguard/noise.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace vorn::wireguard {
namespace {

constexpr std::string_view construction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr std::string_view identifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";

ByteView bytesOf(std::string_view text) { return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}; }

struct InitialState {
  Bytes32 chainKey;
  Bytes32 hash;
};

// The protocol's starting chaining key and hash depend only on the two constant labels. They are
// computed once, on first use, as HASH(construction) and then HASH(chainKey || identifier).
const InitialState& initialState() {
  static const InitialState state = [] {
    InitialState s;
    s.chainKey = hash({bytesOf(construction)});
    s.hash = hash({s.chainKey, bytesOf(identifier)});
    return s;
  }();
  return state;
}

void mixHash(Secret& h, ByteView data) { h = Secret(hash({h.view(), data})); }

void mixKey(Secret& chainKey, ByteView input) { kdf1(chainKey, chainKey.view(), input); }

// kdf2 is given an empty input here. The initiator sends with the first output key and the
// responder with the second, so each side's send key is the other's receive key. This function
// never returns an empty value.
std::optional<TransportKeys> deriveKeys(HandshakeState& state, bool initiator) {
  TransportKeys keys;
  Secret first;
  Secret second;
  kdf2(first, second, state.chainKey.view(), {});
  keys.send = initiator ? first : second;
  keys.receive = initiator ? second : first;
  state.wipe();
  return keys;
}

}  // namespace

void HandshakeState::wipe() {
  stage = Stage::none;
  hash.wipe();
  chainKey.wipe();
  localEphemeral.wipe();
  remoteEphemeral.fill(0);
  localIndex = 0;
  remoteIndex = 0;
}

bool createInitiation(const StaticKeyPair& self, const PeerKeys& peer, std::uint32_t localIndex,
                      const Tai64n& timestamp, HandshakeState& state, InitiationMessage& out) {
  if (!peer.staticSharedValid) return false;
  namespace m = wire::initiation;
  // Zeroing the whole message leaves the MAC fields empty for the caller to fill in.
  out.fill(0);
  wire::storeType(out.data(), wire::Type::initiation);
  wire::store32(out.data() + m::sender, localIndex);

  // After this wipe the stage stays none until the end, so a failed DH leaves nothing that
  // consumeResponse would accept.
  state.wipe();
  state.chainKey = Secret(initialState().chainKey);
  // The initiator seeds the hash with the responder's static key, and consumeInitiation seeds it
  // with its own public key. Both sides therefore start from the same value.
  state.hash = Secret(hash({initialState().hash, peer.remoteStatic}));

  StaticKeyPair ephemeral = generateKeyPair();
  state.localEphemeral = ephemeral.privateKey;
  std::memcpy(out.data() + m::ephemeral, ephemeral.publicKey.data(), keySize);
  mixKey(state.chainKey, ephemeral.publicKey);
  mixHash(state.hash, ephemeral.publicKey);

  Secret shared;
  Secret key;
  if (!dh(shared, state.localEphemeral, peer.remoteStatic)) return false;
  kdf2(state.chainKey, key, state.chainKey.view(), shared.view());
  // Every key from kdf2 encrypts exactly one message, so nonce 0 never repeats under a key. The
  // running hash is the associated data, which binds the ciphertext to the whole transcript so
  // far.
  aeadSeal(out.data() + m::encryptedStatic, key, 0, self.publicKey, state.hash.view());
  mixHash(state.hash, ByteView(out.data() + m::encryptedStatic, keySize + aeadTagSize));

  // The static-static DH result comes precomputed from PeerKeys rather than being recomputed for
  // each handshake.
  kdf2(state.chainKey, key, state.chainKey.view(), peer.staticShared.view());
  aeadSeal(out.data() + m::encryptedTimestamp, key, 0, timestamp, state.hash.view());
  mixHash(state.hash, ByteView(out.data() + m::encryptedTimestamp, timestamp.size() + aeadTagSize));

  state.localIndex = localIndex;
  state.stage = HandshakeState::Stage::initiationCreated;
  return true;
}

// Each step mirrors createInitiation. A failed DH, a failed AEAD open or an unknown peer gives
// nullopt. MACs are not checked here.
std::optional<ConsumedInitiation> consumeInitiation(const StaticKeyPair& self, std::span<const std::uint8_t> message,
                                                    const PeerLookup& peerFor) {
  namespace m = wire::initiation;
  if (message.size() != m::size) return std::nullopt;
  ConsumedInitiation result;
  HandshakeState& state = result.state;
  state.chainKey = Secret(initialState().chainKey);
  state.hash = Secret(hash({initialState().hash, self.publicKey}));

  std::memcpy(state.remoteEphemeral.data(), message.data() + m::ephemeral, keySize);
  mixKey(state.chainKey, state.remoteEphemeral);
  mixHash(state.hash, state.remoteEphemeral);

  Secret shared;
  Secret key;
  if (!dh(shared, self.privateKey, state.remoteEphemeral)) return std::nullopt;
  kdf2(state.chainKey, key, state.chainKey.view(), shared.view());
  const ByteView sealedStatic(message.data() + m::encryptedStatic, keySize + aeadTagSize);
  if (!aeadOpen(result.remoteStatic.data(), key, 0, sealedStatic, state.hash.view())) return std::nullopt;
  mixHash(state.hash, sealedStatic);

  // The peer is found only after the static key has been decrypted, because the sender's identity
  // is known only then.
  const PeerKeys* peer = peerFor(result.remoteStatic);
  if (peer == nullptr || !peer->staticSharedValid) return std::nullopt;
  kdf2(state.chainKey, key, state.chainKey.view(), peer->staticShared.view());
  const ByteView sealedTimestamp(message.data() + m::encryptedTimestamp, result.timestamp.size() + aeadTagSize);
  if (!aeadOpen(result.timestamp.data(), key, 0, sealedTimestamp, state.hash.view())) return std::nullopt;
  mixHash(state.hash, sealedTimestamp);

  // localIndex stays 0 in the result; the caller supplies it to createResponse.
  state.remoteIndex = wire::load32(message.data() + m::sender);
  state.stage = HandshakeState::Stage::initiationConsumed;
  return result;
}

std::optional<TransportKeys> createResponse(const PeerKeys& peer, std::uint32_t localIndex, HandshakeState& state,
                                            ResponseMessage& out) {
  // Only a state produced by consumeInitiation is accepted, so a response cannot be built twice
  // from one state, since deriveKeys wipes it.
  if (state.stage != HandshakeState::Stage::initiationConsumed) return std::nullopt;
  namespace m = wire::response;
  out.fill(0);
  wire::storeType(out.data(), wire::Type::response);
  wire::store32(out.data() + m::sender, localIndex);
  wire::store32(out.data() + m::receiver, state.remoteIndex);

  StaticKeyPair ephemeral = generateKeyPair();
  std::memcpy(out.data() + m::ephemeral, ephemeral.publicKey.data(), keySize);
  mixKey(state.chainKey, ephemeral.publicKey);
  mixHash(state.hash, ephemeral.publicKey);

  Secret shared;
  // The first DH is ephemeral-ephemeral. The second uses our fresh ephemeral with the initiator's
  // static key, which consumeResponse mirrors with its static private key.
  if (!dh(shared, ephemeral.privateKey, state.remoteEphemeral)) return std::nullopt;
  mixKey(state.chainKey, shared.view());
  if (!dh(shared, ephemeral.privateKey, peer.remoteStatic)) return std::nullopt;
  mixKey(state.chainKey, shared.view());

  Secret tau;
  Secret key;
  // kdf3 mixes in the preshared key. Its middle output goes into the hash and its last output
  // seals an empty payload, so the message carries only the 16-byte tag.
  kdf3(state.chainKey, tau, key, state.chainKey.view(), peer.presharedKey.view());
  mixHash(state.hash, tau.view());
  aeadSeal(out.data() + m::encryptedNothing, key, 0, {}, state.hash.view());
  mixHash(state.hash, ByteView(out.data() + m::encryptedNothing, aeadTagSize));
  return deriveKeys(state, false);
}

std::optional<TransportKeys> consumeResponse(const StaticKeyPair& self, const PeerKeys& peer, HandshakeState& state,
                                             std::span<const std::uint8_t> message) {
  namespace m = wire::response;
  if (state.stage != HandshakeState::Stage::initiationCreated || message.size() != m::size) return std::nullopt;
  // Work on copies so that a forged response leaves our initiation usable.
  Secret chainKey = state.chainKey;
  Secret h = state.hash;
  Bytes32 remoteEphemeral;
  std::memcpy(remoteEphemeral.data(), message.data() + m::ephemeral, keySize);
  mixKey(chainKey, remoteEphemeral);
  mixHash(h, remoteEphemeral);

  Secret shared;
  // The initiator pairs its stored ephemeral and then its static private key with the responder's
  // ephemeral, matching the two DHs in createResponse.
  if (!dh(shared, state.localEphemeral, remoteEphemeral)) return std::nullopt;
  mixKey(chainKey, shared.view());
  if (!dh(shared, self.privateKey, remoteEphemeral)) return std::nullopt;
  mixKey(chainKey, shared.view());

  Secret tau;
  Secret key;
  kdf3(chainKey, tau, key, chainKey.view(), peer.presharedKey.view());
  mixHash(h, tau.view());
  const ByteView sealedNothing(message.data() + m::encryptedNothing, aeadTagSize);
  // The payload is empty, so aeadOpen writes nothing. The one-byte buffer only gives it a valid
  // pointer.
  std::uint8_t nothing[1];
  if (!aeadOpen(nothing, key, 0, sealedNothing, h.view())) return std::nullopt;

  // Only the chaining key is copied back, because deriveKeys reads nothing else before wiping.
  state.chainKey = chainKey;
  state.remoteIndex = wire::load32(message.data() + m::sender);
  return deriveKeys(state, true);
}

}  // namespace vorn::wireguard
