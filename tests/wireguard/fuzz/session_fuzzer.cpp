// libFuzzer entry: the engine fed datagrams from anywhere once a session is
// up. Each input gets a fresh engine and a real handshake with a scripted
// peer: the peer starts it, or the engine does for a packet or for a
// persistent keepalive, as the input's first byte says. The rest of the input
// is a script: transport messages sealed with a session's keys at chosen
// counters, raw datagrams, replays and altered copies of what was sent, each
// from an endpoint of a table; new handshakes started by either side (the
// peer's with MAC2 once the engine has sent it a cookie), so that sessions
// switch; packets from the network side; and the passing of time. The
// engine is driven directly, with a clock of the harness's own that moves
// only when the script says so: nothing touches a socket, sleeps or reads the
// real clock, and an input always takes the same course.
//
// Whatever the script, the engine delivers only packets the peer sealed, each
// counter of a session at most once, cut to the packet's own length and with
// a source the peer may use; and what it sends opens with the keys of one of
// the peer's sessions, at rising counters.
#include "support/engine_config.hpp"
#include "wireguard/cookie.hpp"
#include "wireguard/engine.hpp"
#include "wireguard/keys.hpp"
#include "wireguard/noise.hpp"
#include "wireguard/transport_cipher.hpp"


#include <algorithm>
#include <array>
#include <cstdlib>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace vorn::wireguard;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Endpoint = DatagramPort::Endpoint;
namespace asio = boost::asio;

void require(bool condition) {
  if (!condition) std::abort();
}

// The input read front to back; past its end every read yields zeros.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : rest_(data, size) {}

  bool empty() const { return rest_.empty(); }
  std::uint8_t byte() {
    if (rest_.empty()) return 0;
    const std::uint8_t b = rest_.front();
    rest_ = rest_.subspan(1);
    return b;
  }
  std::uint16_t u16() { return static_cast<std::uint16_t>(byte() << 8 | byte()); }
  std::uint64_t u64() {
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value = value << 8 | byte();
    return value;
  }
  // Up to `count` bytes, fewer where the input ends.
  Bytes take(std::size_t count) {
    count = std::min(count, rest_.size());
    Bytes out(rest_.begin(), rest_.begin() + static_cast<std::ptrdiff_t>(count));
    rest_ = rest_.subspan(count);
    return out;
  }

 private:
  std::span<const std::uint8_t> rest_;
};

// Where datagrams may come from: the peer's usual place, the same host on
// other ports, other hosts, both families, a v4-mapped v6 address, port 0.
const std::array<Endpoint, 8> endpoints{
    Endpoint(asio::ip::make_address("192.0.2.1"), 51820),
    Endpoint(asio::ip::make_address("192.0.2.1"), 1),
    Endpoint(asio::ip::make_address("198.51.100.7"), 51820),
    Endpoint(asio::ip::make_address("2001:db8::1"), 51820),
    Endpoint(asio::ip::make_address("::ffff:192.0.2.1"), 51820),
    Endpoint(asio::ip::make_address("0.0.0.0"), 0),
    Endpoint(asio::ip::make_address("::"), 0),
    Endpoint(asio::ip::make_address("127.0.0.1"), 65535),
};

// The peer's inner addresses, the only sources the engine may deliver.
const std::array<std::uint8_t, 4> peerInner4{10, 9, 0, 2};
const std::array<std::uint8_t, 16> peerInner6{0xfd, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};

// Both sides' static keys, made once per process.
struct Keys {
  Keys() {
    initCrypto();
    engine = generateKeyPair();
    peer = generateKeyPair();
    engineSeenByPeer.remoteStatic = engine.publicKey;
    require(dh(engineSeenByPeer.staticShared, peer.privateKey, engine.publicKey));
    engineSeenByPeer.staticSharedValid = true;
  }
  StaticKeyPair engine;
  StaticKeyPair peer;
  PeerKeys engineSeenByPeer;
  TimestampSource timestamps;
};

struct Sent {
  Endpoint to;
  Bytes datagram;
};

class CapturingPort final : public DatagramPort {
 public:
  explicit CapturingPort(std::vector<Sent>& sent) : sent_(sent) {}

  vorn::Result<void> open(std::uint16_t) override {
    open_ = true;
    return {};
  }
  void close() override { open_ = false; }
  bool isOpen() const override { return open_; }
  std::uint16_t port() const override { return open_ ? 51820 : 0; }
  bool send(const Endpoint& to, std::span<const std::uint8_t> datagram) override {
    sent_.push_back({to, Bytes(datagram.begin(), datagram.end())});
    return true;
  }

 private:
  std::vector<Sent>& sent_;
  bool open_ = false;
};

class Network final : public vorn::PacketInterface {
 public:
  void deliverInbound(std::span<const std::uint8_t> packet) override { delivered.emplace_back(packet.begin(), packet.end()); }
  // The harness hands the engine its outbound packets itself.
  void setOutboundSink(Sink) override {}
  int mtu() const override { return 1420; }
  void close() override {}

  std::vector<Bytes> delivered;
};

// One session as the peer holds it.
struct Session {
  std::unique_ptr<TransportCipher> sealer;
  std::unique_ptr<TransportCipher> opener;
  std::uint32_t engineIndex = 0;  // the receiver index of the peer's messages
  std::uint32_t peerIndex = 0;    // the receiver index of the engine's messages
  std::uint64_t counter = 0;      // the peer's next counter
  std::set<std::uint64_t> delivered;
  std::optional<std::uint64_t> lastSent;
};

// One datagram the peer sent, kept for replays: its session, counter and
// plaintext when the peer sealed it.
struct Record {
  Bytes datagram;
  bool sealed;
  std::size_t session;
  std::uint64_t counter;
  Bytes plain;
};

class Harness {
 public:
  explicit Harness(Keys& keys)
      : keys_(keys), network_(std::make_shared<Network>()), port_(sent_), cookies_(keys.engine.publicKey, 120s) {
    Timing timing;
    // The engine starts a new handshake after this many messages on a
    // session it started, and may do so at once, so that scripts reach the
    // rekey and the switch of sessions. (The retry timer this arms fires
    // when the script lets time pass; that only adds initiations, which
    // scripts may answer.)
    timing.rekeyAfterMessages = 16;
    timing.rekeyTimeout = 1ms;
    engine_ = std::make_unique<Engine>(network_, port_, timing);
    require(engine_->up(now_).has_value());
  }

  // A completed handshake; false when the engine did not go along (which
  // would be a fault of the harness, not of the input).
  enum class Start { byPeer, byPacket, byKeepalive };
  bool handshake(Start start) {
    vorn::testing::EngineConfigText config;
    config.privateKey(testing::toHex(keys_.engine.privateKey.view()))
        .peer(testing::toHex(keys_.peer.publicKey))
        .allowedIp("10.9.0.2/32")
        .allowedIp("fd00:9::2/128");
    if (start != Start::byPeer) config.endpoint("192.0.2.1:51820");
    // A persistent keepalive starts a handshake at once, with an empty packet waiting.
    if (start == Start::byKeepalive) config.keepalive(25);
    if (!engine_->ipcSet(now_, config.text())) return false;
    if (start == Start::byPeer) return initiate();
    if (start == Start::byPacket) {
      const std::array<std::uint8_t, 20> toPeer{0x45, 0, 0, 20, 0, 0, 0, 0, 64, 0xfd, 0, 0, 10, 9, 0, 1, 10, 9, 0, 2};
      engine_->onPacket(now_, toPeer);
    }
    if (!answerInitiation(endpoints[0])) return false;
    // The engine confirms the session with what waited, or a keepalive.
    return sessions_.back().lastSent.has_value();
  }

  // Each step is one byte: the low three bits name the kind, the high four
  // the session it uses (counted modulo the sessions there are).
  void run(Input& input) {
    while (!input.empty()) {
      const std::uint8_t step = input.byte();
      Session& session = sessions_[(step >> 4) % sessions_.size()];
      const std::size_t sessionNumber = static_cast<std::size_t>(&session - sessions_.data());
      switch (step & 7) {
        case 0: {  // a packet sealed on the session
          const Endpoint& from = endpoint(input);
          const std::uint64_t counter = nextCounter(session, input);
          sealAndSend(sessionNumber, from, counter, input.take(input.u16() % 1600));
          break;
        }
        case 1: {  // a keepalive
          const Endpoint& from = endpoint(input);
          sealAndSend(sessionNumber, from, nextCounter(session, input), {});
          break;
        }
        case 2: {  // raw bytes, perhaps addressed to the session at a plausible counter
          const Endpoint& from = endpoint(input);
          const std::uint8_t patch = input.byte();
          Bytes datagram = input.take(input.u16() % 1600);
          if ((patch & 1) && datagram.size() >= wire::transport::headerSize) {
            wire::storeType(datagram.data(), wire::Type::transport);
            wire::store32(datagram.data() + wire::transport::receiver, session.engineIndex);
            if (patch & 2) wire::store64(datagram.data() + wire::transport::counter, session.counter);
          }
          feed(from, Record{std::move(datagram), false, sessionNumber, 0, {}});
          break;
        }
        case 3: {  // an earlier datagram again, as it was or with one byte changed
          const Endpoint& from = endpoint(input);
          const std::uint8_t which = input.byte();
          const std::uint16_t at = input.u16();
          const std::uint8_t flip = input.byte();
          if (history_.empty()) break;
          Record record = history_[which % history_.size()];
          if (flip != 0 && !record.datagram.empty()) {
            record.datagram[at % record.datagram.size()] ^= flip;
            record.sealed = false;
          }
          feed(from, std::move(record));
          break;
        }
        case 4:  // a packet from the network side, to go out through the tunnel
          engine_->onPacket(now_, input.take(input.u16() % 1600));
          checkSent();
          break;
        case 5:  // time passes: past the flood interval, and perhaps a retry
          now_.steady += 25ms;
          now_.wall += 25ms;
          engine_->onTimer(now_);
          settle();
          checkSent();
          break;
        case 6:  // the peer answers the engine's latest handshake, a rekey after enough messages
          answerInitiation(endpoint(input));
          break;
        case 7:  // the peer starts a new handshake, with MAC2 if the engine sent it a cookie
          initiate(endpoint(input));
          break;
      }
    }
  }

 private:
  const Endpoint& endpoint(Input& input) { return endpoints[input.byte() % endpoints.size()]; }

  // Around the session's next counter (behind it for replays, ahead for
  // gaps), or any 64-bit value.
  static std::uint64_t nextCounter(Session& session, Input& input) {
    const std::uint8_t choice = input.byte();
    if (choice >= 0xf0) return input.u64();
    const std::int64_t offset = static_cast<std::int64_t>(choice) - 0x20;
    const std::uint64_t counter = offset < 0 && static_cast<std::uint64_t>(-offset) > session.counter
                                      ? 0
                                      : session.counter + static_cast<std::uint64_t>(offset);
    session.counter = std::max(session.counter, counter + 1);
    return counter;
  }

  void sealAndSend(std::size_t sessionNumber, const Endpoint& from, std::uint64_t counter, Bytes plain) {
    Session& session = sessions_[sessionNumber];
    Bytes datagram(wire::transport::headerSize + plain.size() + TransportCipher::tagSize);
    wire::storeType(datagram.data(), wire::Type::transport);
    wire::store32(datagram.data() + wire::transport::receiver, session.engineIndex);
    wire::store64(datagram.data() + wire::transport::counter, counter);
    session.sealer->seal(counter, plain, datagram.data() + wire::transport::headerSize);
    feed(from, Record{std::move(datagram), true, sessionNumber, counter, std::move(plain)});
  }

  void feed(const Endpoint& from, Record record) {
    const std::size_t before = network_->delivered.size();
    engine_->onDatagram(now_, record.datagram, from);
    const std::size_t delivered = network_->delivered.size() - before;
    if (delivered > 0) {
      // Only the peer's own sealing is accepted, once per session and counter.
      require(delivered == 1 && record.sealed);
      require(sessions_[record.session].delivered.insert(record.counter).second);
      checkDelivered(network_->delivered.back(), record.plain);
    }
    checkSent();
    remember(std::move(record));
  }

  // Kept for replays, handshake messages included.
  void remember(Record record) {
    if (history_.size() == 64) history_.pop_front();
    history_.push_back(std::move(record));
  }

  // A delivered packet is the sealed one without its padding, from a source
  // the peer is allowed.
  static void checkDelivered(const Bytes& packet, const Bytes& plain) {
    require(!packet.empty() && packet.size() <= plain.size() && std::equal(packet.begin(), packet.end(), plain.begin()));
    const int version = packet[0] >> 4;
    if (version == 4) {
      require(packet.size() >= 20 && std::equal(peerInner4.begin(), peerInner4.end(), packet.begin() + 12));
    } else {
      require(version == 6 && packet.size() >= 40 &&
              std::equal(peerInner6.begin(), peerInner6.end(), packet.begin() + 8));
    }
  }

  // Transport messages the engine sent are addressed to one of the peer's
  // sessions and open with its keys, at rising counters.
  void checkSent() {
    for (; checked_ < sent_.size(); ++checked_) {
      const Bytes& datagram = sent_[checked_].datagram;
      if (wire::classify(datagram) != wire::Type::transport) continue;
      const std::uint32_t receiver = wire::load32(datagram.data() + wire::transport::receiver);
      const auto session = std::find_if(sessions_.begin(), sessions_.end(),
                                        [&](const Session& s) { return s.peerIndex == receiver; });
      require(session != sessions_.end());
      const std::uint64_t counter = wire::load64(datagram.data() + wire::transport::counter);
      require(!session->lastSent || counter > *session->lastSent);
      session->lastSent = counter;
      Bytes plain(datagram.size());
      require(session->opener->open(counter, std::span(datagram).subspan(wire::transport::headerSize), plain.data()));
    }
  }

  void addSession(const TransportKeys& keys, std::uint32_t engineIndex, std::uint32_t peerIndex) {
    Session& session = sessions_.emplace_back();
    session.sealer = std::make_unique<TransportCipher>(keys.send.bytes(), true);
    session.opener = std::make_unique<TransportCipher>(keys.receive.bytes(), false);
    session.engineIndex = engineIndex;
    session.peerIndex = peerIndex;
  }

  std::uint32_t nextPeerIndex() const { return 0x0badcafe + static_cast<std::uint32_t>(sessions_.size()); }

  // The peer starts; the engine's session waits for the peer's first
  // transport message, which the script may or may not send. The engine
  // may also refuse: too soon after the last one, or under load without a
  // cookie.
  bool initiate(const Endpoint& from = endpoints[0]) {
    takeCookies();
    HandshakeState state;
    InitiationMessage initiation;
    const std::uint32_t peerIndex = nextPeerIndex();
    if (!createInitiation(keys_.peer, keys_.engineSeenByPeer, peerIndex, keys_.timestamps.next(), state,
                          initiation)) {
      return false;
    }
    cookies_.addMacs(initiation, now_.steady);
    const std::size_t before = sent_.size();
    engine_->onDatagram(now_, initiation, from);
    remember(Record{Bytes(initiation.begin(), initiation.end()), false, 0, 0, {}});
    settle();
    std::optional<Bytes> response;
    for (std::size_t i = before; i < sent_.size(); ++i) {
      const Bytes& datagram = sent_[i].datagram;
      if (wire::classify(datagram) == wire::Type::response &&
          wire::load32(datagram.data() + wire::response::receiver) == peerIndex) {
        response = datagram;
      }
    }
    if (!response) return false;
    const auto keys = consumeResponse(keys_.peer, keys_.engineSeenByPeer, state, *response);
    if (!keys) return false;
    addSession(*keys, wire::load32(response->data() + wire::response::sender), peerIndex);
    return true;
  }

  // Cookie replies the engine sent, taken as the peer would take them.
  void takeCookies() {
    for (; cookiesTaken_ < sent_.size(); ++cookiesTaken_) {
      const Bytes& datagram = sent_[cookiesTaken_].datagram;
      if (wire::classify(datagram) == wire::Type::cookieReply) cookies_.consumeReply(datagram, now_.steady);
    }
  }

  // Answers the engine's latest initiation not answered yet, if there is one.
  bool answerInitiation(const Endpoint& from) {
    takeCookies();
    std::optional<Bytes> initiation;
    for (; answered_ < sent_.size(); ++answered_) {
      if (wire::classify(sent_[answered_].datagram) == wire::Type::initiation) initiation = sent_[answered_].datagram;
    }
    if (!initiation) return false;
    const PeerKeys& known = keys_.engineSeenByPeer;
    auto consumed = consumeInitiation(keys_.peer, *initiation, [&](const Bytes32& key) -> const PeerKeys* {
      return key == keys_.engine.publicKey ? &known : nullptr;
    });
    if (!consumed) return false;
    const std::uint32_t engineIndex = consumed->state.remoteIndex;  // the state is wiped once answered
    const std::uint32_t peerIndex = nextPeerIndex();
    ResponseMessage response;
    const auto keys = createResponse(known, peerIndex, consumed->state, response);
    if (!keys) return false;
    cookies_.addMacs(response, now_.steady);
    addSession(*keys, engineIndex, peerIndex);
    engine_->onDatagram(now_, response, from);
    remember(Record{Bytes(response.begin(), response.end()), false, 0, 0, {}});
    settle();
    checkSent();
    return true;
  }

  // The handshakes the engine queued, all handled now.
  void settle() {
    while (engine_->handshakesWaiting()) engine_->drainHandshakes(now_);
  }

  Keys& keys_;
  Now now_{Clock::time_point(1h), std::chrono::system_clock::time_point(std::chrono::hours(24 * 365 * 56))};
  std::shared_ptr<Network> network_;
  std::vector<Sent> sent_;
  CapturingPort port_;
  std::unique_ptr<Engine> engine_;

  std::vector<Session> sessions_;
  std::deque<Record> history_;
  std::size_t checked_ = 0;   // sent datagrams checked so far
  std::size_t answered_ = 0;  // sent datagrams looked at for initiations so far
  std::size_t cookiesTaken_ = 0;
  CookieGenerator cookies_;   // MACs the peer's handshake messages
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Keys keys;
  Input input(data, size);
  Harness harness(keys);
  const std::uint8_t start = input.byte() % 3;
  require(harness.handshake(start == 0 ? Harness::Start::byPeer
                            : start == 1 ? Harness::Start::byPacket
                                         : Harness::Start::byKeepalive));
  harness.run(input);
  return 0;
}
