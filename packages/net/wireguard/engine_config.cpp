/*
 * Applies and reports the engine's text configuration. ipcSet splits key=value lines and sends
 * those before the first public_key to setDeviceKey and later ones to setPeerKey through a
 * PeerBlock; finishPeer acts on what a block changed once it closes. Raw keys are parsed from and
 * printed as lowercase hex, and the memory holding them is locked. setPrivateKey and addPeer keep
 * each peer's static shared value in step with the current identity. removePeer clears the index
 * and allowed-IP entries pointing at a peer before destroying it, and ipcGet renders the same keys
 * back with counters and handshake times.
 */
#include "wireguard/engine.hpp"

#include "base/ip.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>

namespace vorn::wireguard {
namespace {

constexpr std::string_view hexDigits = "0123456789abcdef";

// Keeps the pages that hold raw keys out of swap. Beyond the system's limit
// on locked memory they stay in ordinary memory: still wiped on close.
void lockPages(const void* object, std::size_t size) {
  // The page size is a power of two, so masking with ~(page - 1) rounds down to a page start: with
  // 4096-byte pages an object at 0x5010 gives first 0x5000, and the length runs from there to the
  // object's end.
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<std::uintptr_t>(object);
  const auto first = start & ~(page - 1);
  mlock(reinterpret_cast<const void*>(first), start + size - first);
}

std::optional<Bytes32> parseHexKey(std::string_view text) {
  // Each byte takes two characters, so keySize bytes need 2 * keySize; byte i comes from
  // characters 2i and 2i+1, so "a7" gives 167.
  if (text.size() != 2 * keySize) return std::nullopt;
  Bytes32 key;
  for (std::size_t i = 0; i < keySize; ++i) {
    int value = 0;
    const auto* first = text.data() + 2 * i;
    const auto [end, error] = std::from_chars(first, first + 2, value, 16);
    // from_chars would take a sign; only two hex digits are a byte here.
    if (error != std::errc{} || end != first + 2 || first[0] == '-' || first[0] == '+') {
      // The partly filled key is wiped before giving up, so no fragment of it stays behind in this
      // frame.
      wipe(key);
      return std::nullopt;
    }
    key[i] = static_cast<std::uint8_t>(value);
  }
  return key;
}

// Each byte becomes two lowercase digits, high nibble first: 0xa7 appends 'a' then '7'.
void appendHex(std::string& out, ByteView bytes) {
  for (std::uint8_t b : bytes) {
    out.push_back(hexDigits[b >> 4]);
    out.push_back(hexDigits[b & 0xf]);
  }
}

template <class T>
std::optional<T> parseNumber(std::string_view text) {
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Empty text, a value out of range for T and trailing characters all fail: for uint16_t, both
  // "70000" and "80x" are rejected.
  if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<DatagramPort::Endpoint> parseEndpoint(std::string_view text) {
  // The last colon splits host from port, because IPv6 hosts contain colons of their own:
  // "[::1]:51820" gives host "[::1]" and port 51820.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  const auto port = parseNumber<std::uint16_t>(text.substr(colon + 1));
  const auto address = vorn::IpAddress::parse(host);
  if (!port || !address || !address->zone().empty() || address->isV6() != bracketed) return std::nullopt;
  // The family that unmapped() yields picks the v4 or v6 endpoint type.
  const vorn::IpAddress plain = address->unmapped();
  if (plain.isV4()) {
    std::array<std::uint8_t, 4> bytes;
    std::copy_n(plain.data(), 4, bytes.begin());
    return DatagramPort::Endpoint(boost::asio::ip::address_v4(bytes), *port);
  }
  std::array<std::uint8_t, 16> bytes;
  std::copy_n(plain.data(), 16, bytes.begin());
  return DatagramPort::Endpoint(boost::asio::ip::address_v6(bytes), *port);
}

std::string endpointText(const DatagramPort::Endpoint& endpoint) {
  const auto& address = endpoint.address();
  // IPv6 is bracketed as parseEndpoint requires, so ipcGet output parses back in.
  std::string host = address.is_v4() ? address.to_string() : "[" + address.to_string() + "]";
  return host + ":" + std::to_string(endpoint.port());
}

vorn::Error invalid(std::string_view key) { return vorn::Error{"invalid value for " + std::string(key)}; }

}  // namespace

// The peer whose lines are being applied: a public_key line opens it, the
// next public_key line or the end of the text closes it.
struct Engine::PeerBlock {
  Peer* peer = nullptr;      // null while lines are ignored (removed or our own key)
  bool created = false;      // added by this block, not found existing
  // Set when this block moved the keepalive interval from zero to nonzero.
  bool keepaliveTurnedOn = false;
  // Set when an endpoint line replaced a different endpoint already known; a first endpoint does
  // not count.
  bool endpointMoved = false;
};

vorn::Result<void> Engine::ipcSet(const Now& now, std::string_view text) {
  // The time is stored before the closed check, so it is kept even when the call fails.
  now_ = now;
  if (closed_) return vorn::fail("the device is closed");
  std::optional<PeerBlock> block;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    // Lines end at '\n'; a last line without one is still read, and anything after a blank line is
    // ignored.
    if (line.empty()) break;  // a blank line ends the input
    const std::size_t equals = line.find('=');
    // On any error, the lines before it stay applied and the open block is not finished.
    if (equals == std::string_view::npos) return vorn::fail("configuration line without \"=\"");
    const std::string_view key = line.substr(0, equals);
    const std::string_view value = line.substr(equals + 1);
    if (key == "public_key") {
      // The previous block is finished before the new key is parsed, so even an invalid public_key
      // leaves the earlier peer's changes acted on.
      if (block) finishPeer(*block);
      const auto publicKey = parseHexKey(value);
      if (!publicKey) return std::unexpected(invalid(key));
      // A fresh block starts with a null peer; for our own key it stays null, so that block's
      // lines are still checked but change nothing.
      block.emplace();
      // A peer with our own public key could never complete a handshake.
      if (identity_ && identity_->publicKey == *publicKey) continue;
      block->peer = findPeer(*publicKey);
      if (block->peer == nullptr) {
        block->peer = &addPeer(*publicKey);
        block->created = true;
      }
      continue;
    }
    // Before any public_key every key is a device key; after one, keys belong to that peer until
    // the next.
    auto applied = block ? setPeerKey(*block, key, value) : setDeviceKey(key, value);
    if (!applied) return applied;
  }
  if (block) finishPeer(*block);
  return {};
}

vorn::Result<void> Engine::setDeviceKey(std::string_view key, std::string_view value) {
  if (key == "private_key") return setPrivateKey(value);
  if (key == "listen_port") return setListenPort(value);
  if (key == "fwmark") {
    // Socket marks have no meaning for this engine; the value is checked only.
    if (!value.empty() && !parseNumber<std::uint32_t>(value)) return std::unexpected(invalid(key));
    return {};
  }
  if (key == "replace_peers") {
    // Only "true" is accepted; it removes every peer at once, and the peer blocks that follow add
    // them back.
    if (value != "true") return std::unexpected(invalid(key));
    removeAllPeers();
    return {};
  }
  return vorn::fail("unknown device key \"" + std::string(key) + "\"");
}

vorn::Result<void> Engine::setPeerKey(PeerBlock& block, std::string_view key, std::string_view value) {
  const bool flag = value == "true";
  if (key == "update_only" || key == "remove") {
    if (!flag) return std::unexpected(invalid(key));
    // update_only only drops a peer that this block has just created.
    if (block.peer != nullptr && (key == "remove" || block.created)) {
      removePeer(block.peer);
      block.peer = nullptr;
    }
    return {};
  }
  if (key == "preshared_key") {
    auto psk = parseHexKey(value);
    if (!psk) return std::unexpected(invalid(key));
    // The value is checked even for a null peer; the parsed copy is wiped once it sits in a
    // Secret.
    if (block.peer != nullptr) block.peer->keys.presharedKey = Secret(*psk);
    wipe(*psk);
    return {};
  }
  if (key == "endpoint") {
    const auto endpoint = parseEndpoint(value);
    if (!endpoint) return std::unexpected(invalid(key));
    if (block.peer != nullptr) {
      // None to X leaves the flag false, X to Y sets it, and a later endpoint line in the same
      // block recomputes it.
      block.endpointMoved = block.peer->endpoint && *block.peer->endpoint != *endpoint;
      block.peer->endpoint = *endpoint;
    }
    return {};
  }
  if (key == "persistent_keepalive_interval") {
    const auto seconds = parseNumber<std::uint16_t>(value);
    if (!seconds) return std::unexpected(invalid(key));
    if (block.peer != nullptr) {
      // 0 to 25 sets the flag; 25 to 30 or 25 to 0 clears it, since only switching on sends at
      // once.
      block.keepaliveTurnedOn = block.peer->keepaliveInterval == 0 && *seconds != 0;
      block.peer->keepaliveInterval = *seconds;
    }
    return {};
  }
  if (key == "replace_allowed_ips") {
    if (!flag) return std::unexpected(invalid(key));
    // Clears this peer's prefixes so that the allowed_ip lines after it form its whole list.
    if (block.peer != nullptr) allowedIps_.removePeer(block.peer);
    return {};
  }
  if (key == "allowed_ip") {
    const auto prefix = vorn::Prefix::parse(value);
    if (!prefix) return std::unexpected(invalid(key));
    if (block.peer != nullptr) allowedIps_.insert(*prefix, block.peer);
    return {};
  }
  if (key == "protocol_version") {
    // Only version 1 is accepted, and it changes nothing.
    if (value != "1") return std::unexpected(invalid(key));
    return {};
  }
  return vorn::fail("unknown peer key \"" + std::string(key) + "\"");
}

void Engine::finishPeer(PeerBlock& block) {
  // Nothing is sent for a removed or ignored peer, or while the device is down.
  if (block.peer == nullptr || !up_) return;
  // Turning the keepalive on while up sends one at once, which also starts
  // the first handshake.
  if (block.keepaliveTurnedOn) sendKeepalive(*block.peer);
  if (block.endpointMoved && block.peer->unansweredSince) {
    // The initiations so far went where nobody answered; the new address
    // has seen none, so the next one goes now rather than at the next retry.
    block.peer->lastInitiationSent.reset();
    sendInitiation(*block.peer, true);
  }
  // Runs last, after any keepalive or initiation this block triggered.
  sendStaged(*block.peer);
}

vorn::Result<void> Engine::setPrivateKey(std::string_view hex) {
  auto key = parseHexKey(hex);
  if (!key) return std::unexpected(invalid("private_key"));
  Secret privateKey(*key);
  wipe(*key);
  // The same key again is a no-op that keeps sessions; the comparison runs in constant time.
  if (identity_ && equalConstantTime(identity_->privateKey.view(), privateKey.view())) return {};
  // Any other change drops every session, since each was derived with the old key.
  for (auto& peer : peers_) dropSessions(*peer);
  // isZero() removes the identity and the cookie gate, so enqueueHandshake admits nothing until
  // another key is set.
  if (privateKey.isZero()) {
    identity_.reset();
    gate_.reset();
    for (auto& peer : peers_) peer->keys.staticSharedValid = false;
    return {};
  }
  StaticKeyPair pair;
  pair.privateKey = privateKey;
  pair.publicKey = publicKeyOf(privateKey);
  // A peer holding our own new public key is dropped, as it could never
  // complete a handshake.
  if (Peer* self = findPeer(pair.publicKey)) removePeer(self);
  // Locked before the key is moved in, so identity_ holds it only in locked pages where the limit
  // allows.
  lockPages(&identity_, sizeof identity_);
  identity_ = std::move(pair);
  // The gate is keyed on the new public key, which MAC1 checks in enqueueHandshake rely on.
  gate_.emplace(identity_->publicKey, timing_.cookieRefreshTime);
  for (auto& peer : peers_) {
    // Each peer's shared value is recomputed; staticSharedValid records whether dh succeeded.
    peer->keys.staticSharedValid = dh(peer->keys.staticShared, identity_->privateKey, peer->keys.remoteStatic);
  }
  return {};
}

vorn::Result<void> Engine::setListenPort(std::string_view value) {
  const auto port = parseNumber<std::uint16_t>(value);
  if (!port) return std::unexpected(invalid("listen_port"));
  // The same port is a no-op only if the socket is open or the device is down; while up with a
  // closed socket, the same port is opened again.
  if (*port == listenPort_ && (bind_.isOpen() || !up_)) return {};
  listenPort_ = *port;
  // While down only the number is kept, for the socket opened on going up.
  if (!up_) return {};
  bind_.close();
  if (auto opened = bind_.open(listenPort_); !opened) return vorn::fail("cannot open the listen port", opened.error());
  return {};
}

Peer* Engine::findPeer(const Bytes32& publicKey) const {
  // Linear scan by remote static key; null when no peer matches.
  const auto found = std::find_if(peers_.begin(), peers_.end(),
                                  [&](const auto& peer) { return peer->keys.remoteStatic == publicKey; });
  return found == peers_.end() ? nullptr : found->get();
}

Peer& Engine::addPeer(const Bytes32& publicKey) {
  auto peer = std::make_unique<Peer>(publicKey, timing_.cookieRefreshTime);
  // Locked before any shared value is written into keys.
  lockPages(&peer->keys, sizeof peer->keys);
  if (identity_) {
    peer->keys.staticSharedValid = dh(peer->keys.staticShared, identity_->privateKey, publicKey);
  }
  // Owned through unique_ptr, so the returned reference stays valid as peers_ grows.
  peers_.push_back(std::move(peer));
  return *peers_.back();
}

void Engine::removePeer(Peer* peer) {
  // The peer is destroyed last, so its sessions, allowed IPs and leftover index entries are
  // cleared while the pointer is still valid.
  dropSessions(*peer);
  allowedIps_.removePeer(peer);
  // Catches index entries for this peer that dropSessions did not release.
  std::erase_if(indices_, [peer](const auto& entry) { return entry.second.peer == peer; });
  std::erase_if(peers_, [peer](const auto& owned) { return owned.get() == peer; });
}

void Engine::removeAllPeers() {
  while (!peers_.empty()) removePeer(peers_.back().get());
}

std::optional<std::chrono::system_clock::time_point> Engine::latestHandshake() const {
  std::optional<std::chrono::system_clock::time_point> latest;
  // Empty when closed or when no peer has completed a handshake.
  if (closed_) return latest;
  for (const auto& peer : peers_) {
    if (peer->lastHandshake && (!latest || *peer->lastHandshake > *latest)) latest = peer->lastHandshake;
  }
  return latest;
}

int Engine::sessionsOf(const Bytes32& publicKey) const {
  const Peer* peer = findPeer(publicKey);
  if (peer == nullptr) return 0;
  // From 0 to 3, one for each filled session slot.
  return (peer->previous ? 1 : 0) + (peer->current ? 1 : 0) + (peer->next ? 1 : 0);
}

vorn::Result<std::string> Engine::ipcGet() const {
  if (closed_) return vorn::fail("the device is closed");
  std::string out;
  // Sized once, so that no reallocation leaves copies of the key behind.
  out.reserve(256 + 512 * peers_.size());
  if (identity_) {
    out += "private_key=";
    appendHex(out, identity_->privateKey.view());
    out += '\n';
  }
  // Reports the port of the open socket, and nothing while it is closed.
  if (bind_.isOpen()) out += "listen_port=" + std::to_string(bind_.port()) + "\n";
  for (const auto& peer : peers_) {
    out += "public_key=";
    appendHex(out, peer->keys.remoteStatic);
    out += "\npreshared_key=";
    // Written for every peer, whether a preshared key was set or not.
    appendHex(out, peer->keys.presharedKey.view());
    out += "\nprotocol_version=1\n";
    if (peer->endpoint) out += "endpoint=" + endpointText(*peer->endpoint) + "\n";
    std::int64_t seconds = 0;
    std::int64_t nanos = 0;
    if (peer->lastHandshake) {
      const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(peer->lastHandshake->time_since_epoch());
      // 1,500,000,000 ns since the epoch gives sec 1 and nsec 500000000; no handshake reports 0
      // and 0.
      seconds = since.count() / 1000000000;
      nanos = since.count() % 1000000000;
    }
    out += "last_handshake_time_sec=" + std::to_string(seconds) + "\n";
    out += "last_handshake_time_nsec=" + std::to_string(nanos) + "\n";
    out += "tx_bytes=" + std::to_string(peer->txBytes) + "\n";
    out += "rx_bytes=" + std::to_string(peer->rxBytes) + "\n";
    out += "persistent_keepalive_interval=" + std::to_string(peer->keepaliveInterval) + "\n";
    for (const auto& prefix : allowedIps_.prefixesOf(peer.get())) out += "allowed_ip=" + prefix.toString() + "\n";
  }
  out += "errno=0\n";
  return out;
}

}  // namespace vorn::wireguard
