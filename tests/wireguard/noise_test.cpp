// The handshake's two messages between two identities, and its timestamps.
#include "wireguard/noise.hpp"

#include <gtest/gtest.h>

namespace vorn::wireguard {
namespace {

using namespace std::chrono_literals;

// Two fresh static key pairs. Each side's PeerKeys holds the other's public key and the DH of its
// own private key with that key, with dh's boolean result stored as staticSharedValid.
struct Parties {
  Parties() {
    // Crypto is initialised before any key generation.
    initCrypto();
    initiator = generateKeyPair();
    responder = generateKeyPair();
    toResponder.remoteStatic = responder.publicKey;
    toResponder.staticSharedValid = dh(toResponder.staticShared, initiator.privateKey, responder.publicKey);
    toInitiator.remoteStatic = initiator.publicKey;
    toInitiator.staticSharedValid = dh(toInitiator.staticShared, responder.privateKey, initiator.publicKey);
  }
  StaticKeyPair initiator, responder;
  PeerKeys toResponder, toInitiator;  // each side's view of the other
};

struct Outcome {
  std::optional<TransportKeys> initiatorKeys, responderKeys;
};

// Runs initiation then response, with optional tampering after each message is built, and stops at
// the first failure. An Outcome with responderKeys but no initiatorKeys therefore means the
// initiator refused the response.
Outcome runHandshake(Parties& p, const std::function<void(InitiationMessage&)>& alterInitiation = {},
                     const std::function<void(ResponseMessage&)>& alterResponse = {}) {
  Outcome out;
  HandshakeState ours;
  InitiationMessage initiation;
  TimestampSource clock;
  // The initiation carries sender index 11, which the responder must echo as remoteIndex. A fresh
  // TimestampSource is used for each run.
  if (!createInitiation(p.initiator, p.toResponder, 11, clock.next(), ours, initiation)) return out;
  if (alterInitiation) alterInitiation(initiation);
  // Only the exact configured initiator key is found. Any other key gets nullptr, as an unknown
  // initiator would.
  auto consumed = consumeInitiation(p.responder, initiation, [&](const Bytes32& key) -> const PeerKeys* {
    return key == p.toInitiator.remoteStatic ? &p.toInitiator : nullptr;
  });
  if (!consumed) return out;
  EXPECT_EQ(consumed->state.remoteIndex, 11u);
  ResponseMessage response;
  // The responder's keys are recorded before the response is altered, so cases that tamper with
  // the response still expect responderDerives to be true.
  out.responderKeys = createResponse(p.toInitiator, 22, consumed->state, response);
  if (!out.responderKeys) return out;
  if (alterResponse) alterResponse(response);
  out.initiatorKeys = consumeResponse(p.initiator, p.toResponder, ours, response);
  return out;
}

TEST(Noise, BothSidesDeriveMirroredKeys) {
  Parties p;
  const Secret psk(generateKeyPair().privateKey);
  p.toResponder.presharedKey = psk;
  p.toInitiator.presharedKey = psk;
  Outcome out = runHandshake(p);
  ASSERT_TRUE(out.initiatorKeys && out.responderKeys);
  // Mirrored: the initiator's send key is the responder's receive key and the other way round, and
  // the two directions differ.
  EXPECT_EQ(out.initiatorKeys->send.bytes(), out.responderKeys->receive.bytes());
  EXPECT_EQ(out.initiatorKeys->receive.bytes(), out.responderKeys->send.bytes());
  EXPECT_NE(out.initiatorKeys->send.bytes(), out.initiatorKeys->receive.bytes());
  // A second handshake gives new keys.
  Outcome again = runHandshake(p);
  ASSERT_TRUE(again.initiatorKeys);
  EXPECT_NE(again.initiatorKeys->send.bytes(), out.initiatorKeys->send.bytes());
}

TEST(Noise, AnyChangeOrMismatchStopsTheHandshake) {
  struct Case {
    const char* name;
    std::function<void(Parties&)> setup;
    std::function<void(InitiationMessage&)> initiation;
    std::function<void(ResponseMessage&)> response;
    bool responderDerives;
  };
  // With a preshared key on one side only, the responder still derives keys, but the initiator
  // refuses the response. An unknown initiator or any single flipped bit in the initiation stops
  // the responder. A flipped bit in the response stops only the initiator.
  const Case cases[] = {
      {"preshared key only at the responder",
       [](Parties& p) { p.toInitiator.presharedKey = Secret(generateKeyPair().privateKey.bytes()); }, {}, {}, true},
      {"unknown initiator", [](Parties& p) { p.toInitiator.remoteStatic = generateKeyPair().publicKey; }, {}, {}, false},
      {"ephemeral changed", {}, [](InitiationMessage& m) { m[wire::initiation::ephemeral] ^= 1; }, {}, false},
      {"static changed", {}, [](InitiationMessage& m) { m[wire::initiation::encryptedStatic + 3] ^= 1; }, {}, false},
      {"timestamp changed", {}, [](InitiationMessage& m) { m[wire::initiation::encryptedTimestamp] ^= 1; }, {}, false},
      {"response ephemeral changed", {}, {}, [](ResponseMessage& m) { m[wire::response::ephemeral + 5] ^= 1; }, true},
      {"response tag changed", {}, {}, [](ResponseMessage& m) { m[wire::response::encryptedNothing] ^= 1; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parties p;
    if (c.setup) c.setup(p);
    Outcome out = runHandshake(p, c.initiation, c.response);
    EXPECT_EQ(out.responderKeys.has_value(), c.responderDerives);
    // The initiator derives keys in no case.
    EXPECT_FALSE(out.initiatorKeys.has_value());
  }
}

TEST(Tai64n, EncodesTheEpochAndNeverGoesBackwards) {
  const Tai64n epoch = toTai64n(std::chrono::system_clock::time_point{});
  // TAI64N layout: eight big-endian bytes of the seconds label, then four bytes of nanoseconds,
  // here zero.
  const Tai64n expected{0x40, 0, 0, 0, 0, 0, 0, 0x0a, 0, 0, 0, 0};
  EXPECT_EQ(epoch, expected);

  TimestampSource source;
  const auto now = std::chrono::system_clock::now();
  // next is strictly increasing even for a repeated instant or a clock that went back 10 s.
  const Tai64n first = source.next(now);
  const Tai64n sameInstant = source.next(now);
  const Tai64n clockWentBack = source.next(now - 10s);
  const Tai64n later = source.next(now + 1s);
  EXPECT_TRUE(laterThan(sameInstant, first));
  EXPECT_TRUE(laterThan(clockWentBack, sameInstant));
  EXPECT_TRUE(laterThan(later, clockWentBack));
}

}  // namespace
}  // namespace vorn::wireguard
