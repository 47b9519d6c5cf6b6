/*
 * Carries the data path. Outbound packets from the interface are matched to a peer by destination,
 * padded, sealed under the peer's current session and sent to its endpoint. Arriving datagrams are
 * sorted by type; transport ones are replay-checked, opened and passed to the interface only when
 * their inner source belongs to the sender. Packets that cannot leave yet wait in the peer's
 * bounded staged queue while a handshake starts, and go out in order once a usable session exists.
 * Both packet entry points record the caller's time in now_ for the session-age rules and timer
 * hooks, then do nothing while the engine is not up.
 */
#include "wireguard/engine.hpp"

#include "base/counters.hpp"
#include "wireguard/session_rules.hpp"

#include <cstring>
#include <limits>

namespace vorn::wireguard {
namespace {

// At most this many packets wait per peer; stage drops the oldest to admit a new one.
constexpr std::size_t maxStagedPackets = 128;
constexpr std::size_t maxDatagram = 65536;
constexpr std::size_t paddingMultiple = 16;

// Padding hides the exact packet length, but never grows a packet past the MTU.
std::size_t paddedLength(std::size_t length, std::size_t mtu) {
  // Only the part beyond the last whole MTU is padded, rounded up to 16 and capped at the MTU; a
  // zero MTU means no cap. With MTU 1420, 1000 becomes 1008, 1419 becomes 1420 rather than 1424,
  // and 3000 stays 3000 because its remainder 160 is already a multiple of 16.
  std::size_t last = length;
  if (mtu > 0 && last > mtu) last %= mtu;
  std::size_t padded = (last + paddingMultiple - 1) / paddingMultiple * paddingMultiple;
  if (mtu > 0 && padded > mtu) padded = mtu;
  return length + (padded - last);
}

// The source address field of an IPv4 or IPv6 packet and the packet's own
// length, which excludes the padding; nothing for malformed packets.
struct InnerHeader {
  std::span<const std::uint8_t> source;
  std::size_t length;
};
std::optional<InnerHeader> readInnerHeader(std::span<const std::uint8_t> packet) {
  if (packet.empty()) return std::nullopt;
  const int version = packet[0] >> 4;
  if (version == 4 && packet.size() >= 20) {
    // The IPv4 total length in bytes 2 and 3 includes the header, so a value below 20 or above the
    // buffer's size is malformed.
    const std::size_t length = std::size_t{packet[2]} << 8 | packet[3];
    if (length < 20 || length > packet.size()) return std::nullopt;
    return InnerHeader{packet.subspan(12, 4), length};
  }
  if (version == 6 && packet.size() >= 40) {
    // The IPv6 payload length excludes the 40-byte fixed header: 1240 gives 1280.
    const std::size_t length = (std::size_t{packet[4]} << 8 | packet[5]) + 40;
    if (length > packet.size()) return std::nullopt;
    return InnerHeader{packet.subspan(8, 16), length};
  }
  return std::nullopt;
}

std::optional<std::span<const std::uint8_t>> destinationOf(std::span<const std::uint8_t> packet) {
  if (packet.empty()) return std::nullopt;
  const int version = packet[0] >> 4;
  if (version == 4 && packet.size() >= 20) return packet.subspan(16, 4);
  if (version == 6 && packet.size() >= 40) return packet.subspan(24, 16);
  return std::nullopt;
}

}  // namespace

Engine::Engine(std::shared_ptr<vorn::PacketInterface> iface, DatagramPort& port, Timing timing)
    : iface_(std::move(iface)),
      bind_(port),
      timing_(timing),
      sendBuffer_(maxDatagram + wire::transport::headerSize + TransportCipher::tagSize),
      receiveBuffer_(maxDatagram) {
  initCrypto();
  jitterSource_.seed(randomBelow(std::numeric_limits<std::uint32_t>::max()));
}

Engine::~Engine() { close(); }

vorn::Result<void> Engine::up(const Now& now) {
  now_ = now;
  if (closed_) return vorn::fail("the device is closed");
  if (up_) return {};
  // On failure up_ stays false, so a later call tries to open the port again.
  if (auto opened = bind_.open(listenPort_); !opened) return opened;
  up_ = true;
  // Peers with a keepalive interval announce themselves as soon as the port opens, starting a
  // handshake first if they have no session.
  for (auto& peer : peers_) {
    if (peer->keepaliveInterval > 0) sendKeepalive(*peer);
  }
  return {};
}

void Engine::close() {
  if (closed_) return;
  closed_ = true;
  up_ = false;
  removeAllPeers();
  handshakeQueue_.clear();
  bind_.close();
  gate_.reset();
  identity_.reset();  // Secret wipes itself
  wipe(sendBuffer_);
  wipe(receiveBuffer_);
  if (iface_) iface_->close();
}

void Engine::onPacket(const Now& now, std::span<const std::uint8_t> packet) {
  now_ = now;
  if (!up_) return;
  const auto destination = destinationOf(packet);
  if (!destination) return;
  Peer* peer = allowedIps_.lookup(*destination);
  if (peer == nullptr) return;
  Keypair* keypair = peer->current.get();
  // The common case goes straight out; anything else waits for a session.
  if (peer->staged.empty() && keypair != nullptr && peer->endpoint &&
      rules::canSend(keypair->nextCounter, now_.steady - keypair->created, timing_)) {
    // The direct path is taken only when nothing is staged, so new packets never overtake waiting
    // ones.
    sendTransport(*peer, *keypair, packet);
    return;
  }
  stage(*peer, packet);
  sendStaged(*peer);
}

void Engine::stage(Peer& peer, std::span<const std::uint8_t> packet) {
  if (peer.staged.size() >= maxStagedPackets) {
    peer.staged.pop_front();
    counters::net().stagedDrops.add();
  }
  peer.staged.emplace_back(packet.begin(), packet.end());
}

void Engine::sendStaged(Peer& peer) {
  if (!up_ || peer.staged.empty()) return;
  Keypair* keypair = peer.current.get();
  if (keypair == nullptr || !rules::canSend(keypair->nextCounter, now_.steady - keypair->created, timing_)) {
    sendInitiation(peer, false);
    return;
  }
  // The loop re-checks the current session because sendTransport can start a handshake. Once
  // current names another keypair, the remaining packets stay staged rather than going out through
  // a pointer that may be gone.
  while (!peer.staged.empty() && peer.current.get() == keypair) {
    std::vector<std::uint8_t> packet = std::move(peer.staged.front());
    peer.staged.pop_front();
    sendTransport(peer, *keypair, packet);
  }
}

void Engine::sendTransport(Peer& peer, Keypair& keypair, std::span<const std::uint8_t> packet) {
  namespace t = wire::transport;
  const std::uint64_t counter = keypair.nextCounter++;
  const std::size_t padded = paddedLength(packet.size(), static_cast<std::size_t>(iface_->mtu()));
  if (padded > maxDatagram) return;
  std::uint8_t* out = sendBuffer_.data();
  wire::storeType(out, wire::Type::transport);
  wire::store32(out + t::receiver, keypair.remoteIndex);
  wire::store64(out + t::counter, counter);
  // A keepalive is empty, and an empty packet's data() may be null.
  if (!packet.empty()) std::memcpy(out + t::headerSize, packet.data(), packet.size());
  // The padding bytes are zeroed; sealing then happens in place and appends the tag.
  std::memset(out + t::headerSize + packet.size(), 0, padded - packet.size());
  keypair.sender.seal(counter, std::span(out + t::headerSize, padded), out + t::headerSize);
  sendDatagram(peer, std::span(out, t::headerSize + padded + TransportCipher::tagSize));

  // Keepalives feed the authenticated-packet timers but not the data-sent one.
  if (!packet.empty()) dataSent(peer);
  authenticatedPacketSent(peer);
  authenticatedPacketTraversal(peer);
  if (rules::rekeyDueOnSend(keypair.initiator, keypair.nextCounter, now_.steady - keypair.created, timing_)) {
    sendInitiation(peer, false);
  }
}

void Engine::sendKeepalive(Peer& peer) {
  // An empty packet is staged only when nothing else waits, since any staged packet already serves
  // as a keepalive; it seals to a header and tag alone.
  if (peer.staged.empty()) peer.staged.emplace_back();
  sendStaged(peer);
}

void Engine::sendDatagram(Peer& peer, std::span<const std::uint8_t> datagram) {
  if (!peer.endpoint) return;
  if (bind_.send(*peer.endpoint, datagram)) peer.txBytes += datagram.size();
}

void Engine::onDatagram(const Now& now, std::span<const std::uint8_t> datagram, const Endpoint& from) {
  now_ = now;
  if (!up_) return;
  const auto type = wire::classify(datagram);
  if (!type) return;
  switch (*type) {
    case wire::Type::initiation:
    case wire::Type::response:
      // Handshakes are queued for drainHandshakes; cookie replies and transport data are handled
      // at once.
      enqueueHandshake(datagram, from);
      break;
    case wire::Type::cookieReply:
      onCookieReply(datagram);
      break;
    case wire::Type::transport:
      onTransport(datagram, from);
      break;
  }
}

void Engine::onTransport(std::span<const std::uint8_t> datagram, const Endpoint& from) {
  namespace t = wire::transport;
  const auto entry = indices_.find(wire::load32(datagram.data() + t::receiver));
  // A null keypair marks an index held by a handshake in progress, which carries no transport
  // data.
  if (entry == indices_.end() || entry->second.keypair == nullptr) return;
  Peer& peer = *entry->second.peer;
  Keypair& keypair = *entry->second.keypair;
  const std::uint64_t counter = wire::load64(datagram.data() + t::counter);
  // The counter limit and replay window are checked before the costly decryption. mayAccept only
  // asks; accept records the counter after the tag has verified, so forged packets never move the
  // window.
  if (counter >= timing_.rejectAfterMessages || !keypair.replay.mayAccept(counter)) {
    counters::net().replayRejects.add();
    return;
  }
  if (!rules::canReceive(now_.steady - keypair.created, timing_)) return;
  const auto sealed = datagram.subspan(t::headerSize);
  if (!keypair.receiver.open(counter, sealed, receiveBuffer_.data())) {
    counters::net().decryptFailures.add();
    return;
  }
  if (!keypair.replay.accept(counter)) {
    counters::net().replayRejects.add();
    return;
  }

  peer.endpoint = from;  // roaming: answer wherever authenticated packets come from
  peer.rxBytes += datagram.size();
  // Receiving on next proves the initiator finished the handshake. Previous is dropped, current
  // becomes previous, next becomes current, and staged packets go out on it.
  if (peer.next.get() == &keypair) {
    // The initiator has used the session we derived as responder: confirmed.
    dropKeypair(peer.previous);
    peer.previous = std::move(peer.current);
    peer.current = std::move(peer.next);
    handshakeComplete(peer);
    sendStaged(peer);
  }
  if (peer.current.get() == &keypair &&
      rules::rekeyDueOnReceive(keypair.initiator, peer.sentLastMinuteHandshake, now_.steady - keypair.created,
                               timing_)) {
    peer.sentLastMinuteHandshake = true;
    sendInitiation(peer, false);
  }
  authenticatedPacketReceived(peer);
  authenticatedPacketTraversal(peer);

  // The plaintext is the sealed part minus the tag; zero bytes is a keepalive, which has still fed
  // the timers above.
  const std::size_t length = sealed.size() - TransportCipher::tagSize;
  if (length == 0) return;  // keepalive
  dataReceived(peer);
  deliver(peer, length);
}

void Engine::deliver(Peer& peer, std::size_t length) {
  const std::span<const std::uint8_t> plain(receiveBuffer_.data(), length);
  const auto header = readInnerHeader(plain);
  if (!header) return;
  // Cryptokey routing, inbound: the sender must own the packet's source.
  if (allowedIps_.lookup(header->source) != &peer) return;
  // Only the length from the inner header reaches the interface, dropping the padding: an 84-byte
  // IPv4 packet padded to 96 arrives as 84 bytes.
  iface_->deliverInbound(plain.first(header->length));
}

}  // namespace vorn::wireguard
