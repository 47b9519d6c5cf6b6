// libFuzzer entry: every reader of untrusted datagrams, fed arbitrary bytes.
// Nothing may crash, read out of bounds or accept a forged message.
#include "wireguard/handshake_gate.hpp"
#include "wireguard/messages.hpp"
#include "wireguard/noise.hpp"
#include "wireguard/replay_window.hpp"
#include "wireguard/transport_cipher.hpp"

#include <cstdlib>

namespace {

using namespace vorn::wireguard;
using namespace std::chrono_literals;

// Built once per process because the entry keeps it in a static, so its keys, gate, cookie
// generator and window persist from one input to the next.
struct Rig {
  // The members are initialised in declaration order, so self is ready before gate and cookies
  // take its public key; the comma expression runs initCrypto before the first key pair is made.
  Rig() : self((initCrypto(), generateKeyPair())), gate(self.publicKey, 120s), cookies(self.publicKey, 120s) {
    const StaticKeyPair other = generateKeyPair();
    peer.remoteStatic = other.publicKey;
    peer.staticSharedValid = dh(peer.staticShared, self.privateKey, other.publicKey);
    InitiationMessage sent;
    TimestampSource clock;
    // A real initiation from self fills initiated, the state that fuzzed responses are checked
    // against; if it cannot be made, the run aborts rather than fuzz with a partial rig.
    if (!createInitiation(self, peer, 1, clock.next(), initiated, sent)) std::abort();
    cookies.addMacs(sent, Clock::now());
    source.v4 = true;
  }
  StaticKeyPair self;
  PeerKeys peer;
  HandshakeState initiated;
  HandshakeGate gate;
  CookieGenerator cookies;
  ReplayWindow window;
  TransportCipher opener{std::array<std::uint8_t, 32>{}, false};
  SourceAddress source;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Kept static so the key generation and handshake run once, not for each input.
  static Rig rig;
  const std::span<const std::uint8_t> datagram(data, size);
  const auto type = wire::classify(datagram);
  // Datagrams that classify turns away reach no reader.
  if (!type) return 0;
  const auto now = Clock::now();
  switch (*type) {
    case wire::Type::initiation: {
      if (rig.gate.validMac1(datagram)) std::abort();  // MAC1 cannot be guessed
      // Its verdict is ignored; for admission only the absence of a crash matters here.
      rig.gate.admit(datagram, rig.source, HandshakeGate::loadedDepth, now);
      // The lookup always offers the rig's peer, so any rejection comes from the message's own
      // checks.
      auto consumed = consumeInitiation(rig.self, datagram, [&](const Bytes32&) { return &rig.peer; });
      if (consumed) std::abort();
      break;
    }
    case wire::Type::response: {
      // A copy, so every response input is judged against the same untouched handshake state.
      HandshakeState state = rig.initiated;
      if (consumeResponse(rig.self, rig.peer, state, datagram)) std::abort();
      break;
    }
    case wire::Type::cookieReply:
      if (rig.cookies.consumeReply(datagram, now)) std::abort();
      break;
    case wire::Type::transport: {
      const std::uint64_t counter = wire::load64(data + wire::transport::counter);
      // Sized to the whole datagram, which exceeds any plaintext its body could open to.
      std::vector<std::uint8_t> plain(size);
      // A counter the window refuses skips the open; a datagram that passes both checks is
      // accepted, and the run aborts.
      if (rig.window.mayAccept(counter) && rig.opener.open(counter, datagram.subspan(wire::transport::headerSize), plain.data())) {
        std::abort();
      }
      break;
    }
  }
  return 0;
}
