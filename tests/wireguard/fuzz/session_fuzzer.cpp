// libFuzzer entry: the engine fed datagrams from anywhere once a session is
// up. Each input gets a fresh engine and a real handshake with a scripted
// peer: the peer starts it, or the engine does for a packet or for a
// persistent keepalive, as the input's first byte says. The rest of the input
// is a script: transport messages sealed with the session's keys at chosen
// counters, raw datagrams, replays and altered copies of what was sent, each
// from an endpoint of a table, and packets from the network side. Datagrams
// enter through the engine's datagram port, where the UDP sockets would hand
// them over; nothing touches a socket, sleeps or waits for a timer.
//
// Whatever the script, the engine delivers only packets the peer sealed, each
// counter at most once, cut to the packet's own length and with a source the
// peer may use; and what it sends on the session opens with the peer's keys
// at rising counters.
#include "wireguard/cookie.hpp"
#include "wireguard/engine.hpp"
#include "wireguard/noise.hpp"
#include "wireguard/transport_cipher.hpp"

#include <boost/asio/io_context.hpp>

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

std::string hex(ByteView bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0xf]);
  }
  return out;
}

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
  CapturingPort(Receiver receiver, std::vector<Sent>& sent) : receiver_(std::move(receiver)), sent_(sent) {}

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

  void receive(std::span<const std::uint8_t> datagram, const Endpoint& from) { receiver_(datagram, from); }

 private:
  Receiver receiver_;
  std::vector<Sent>& sent_;
  bool open_ = false;
};

class Network final : public vorn::PacketInterface {
 public:
  void deliverInbound(std::span<const std::uint8_t> packet) override { delivered.emplace_back(packet.begin(), packet.end()); }
  void setOutboundSink(Sink sink) override { sink_ = std::move(sink); }
  int mtu() const override { return 1420; }
  void close() override {}

  void send(std::span<const std::uint8_t> packet) {
    if (sink_) sink_(packet);
  }

  std::vector<Bytes> delivered;

 private:
  Sink sink_;
};

// One datagram the peer sent, kept for replays: its counter and plaintext
// when the peer sealed it.
struct Record {
  Bytes datagram;
  bool sealed;
  std::uint64_t counter;
  Bytes plain;
};

class Harness {
 public:
  explicit Harness(Keys& keys) : keys_(keys), network_(std::make_shared<Network>()) {
    Timing timing;
    engine_ = std::make_shared<Engine>(io_.get_executor(), network_, timing,
                                       [this](asio::any_io_executor, DatagramPort::Receiver receiver) {
                                         auto port = std::make_unique<CapturingPort>(std::move(receiver), sent_);
                                         port_ = port.get();
                                         return port;
                                       });
    engine_->attach();
    require(engine_->up().has_value());
  }
  ~Harness() {
    // Posted work holds the engine: let it run out before the engine goes.
    engine_->close();
    io_.poll();
    engine_.reset();
  }

  // A completed handshake; false when the engine did not go along (which
  // would be a fault of the harness, not of the input).
  enum class Start { byPeer, byPacket, byKeepalive };
  bool handshake(Start start) {
    std::string config = "private_key=" + hex(keys_.engine.privateKey.view()) + "\npublic_key=" +
                         hex(keys_.peer.publicKey) + "\nallowed_ip=10.9.0.2/32\nallowed_ip=fd00:9::2/128\n";
    if (start != Start::byPeer) config += "endpoint=192.0.2.1:51820\n";
    // A persistent keepalive starts a handshake at once, with an empty packet waiting.
    if (start == Start::byKeepalive) config += "persistent_keepalive_interval=25\n";
    if (!engine_->ipcSet(config)) return false;
    if (start == Start::byPeer) return initiate();
    if (start == Start::byPacket) {
      const std::array<std::uint8_t, 20> toPeer{0x45, 0, 0, 20, 0, 0, 0, 0, 64, 0xfd, 0, 0, 10, 9, 0, 1, 10, 9, 0, 2};
      network_->send(toPeer);
    }
    return answerInitiation();
  }

  void run(Input& input) {
    while (!input.empty()) {
      switch (input.byte() % 6) {
        case 0: {  // a packet sealed on the session
          const Endpoint& from = endpoint(input);
          const std::uint64_t counter = nextCounter(input);
          sealAndSend(from, counter, input.take(input.u16() % 1600));
          break;
        }
        case 1: {  // a keepalive
          const Endpoint& from = endpoint(input);
          sealAndSend(from, nextCounter(input), {});
          break;
        }
        case 2: {  // raw bytes, perhaps addressed to the session at a plausible counter
          const Endpoint& from = endpoint(input);
          const std::uint8_t patch = input.byte();
          Bytes datagram = input.take(input.u16() % 1600);
          if ((patch & 1) && datagram.size() >= wire::transport::headerSize) {
            wire::storeType(datagram.data(), wire::Type::transport);
            wire::store32(datagram.data() + wire::transport::receiver, engineIndex_);
            if (patch & 2) wire::store64(datagram.data() + wire::transport::counter, counter_);
          }
          feed(from, Record{std::move(datagram), false, 0, {}});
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
          network_->send(input.take(input.u16() % 1600));
          checkSent();
          break;
        case 5:  // the engine's posted work, such as queued handshakes
          io_.poll();
          checkSent();
          break;
      }
    }
  }

 private:
  const Endpoint& endpoint(Input& input) { return endpoints[input.byte() % endpoints.size()]; }

  // Around the next counter (behind it for replays, ahead for gaps), or any
  // 64-bit value.
  std::uint64_t nextCounter(Input& input) {
    const std::uint8_t choice = input.byte();
    if (choice >= 0xf0) return input.u64();
    const std::int64_t offset = static_cast<std::int64_t>(choice) - 0x20;
    const std::uint64_t counter = offset < 0 && static_cast<std::uint64_t>(-offset) > counter_
                                      ? 0
                                      : counter_ + static_cast<std::uint64_t>(offset);
    counter_ = std::max(counter_, counter + 1);
    return counter;
  }

  void sealAndSend(const Endpoint& from, std::uint64_t counter, Bytes plain) {
    Bytes datagram(wire::transport::headerSize + plain.size() + TransportCipher::tagSize);
    wire::storeType(datagram.data(), wire::Type::transport);
    wire::store32(datagram.data() + wire::transport::receiver, engineIndex_);
    wire::store64(datagram.data() + wire::transport::counter, counter);
    sealer_->seal(counter, plain, datagram.data() + wire::transport::headerSize);
    feed(from, Record{std::move(datagram), true, counter, std::move(plain)});
  }

  void feed(const Endpoint& from, Record record) {
    const std::size_t before = network_->delivered.size();
    port_->receive(record.datagram, from);
    const std::size_t delivered = network_->delivered.size() - before;
    if (delivered > 0) {
      // Only the peer's own sealing is accepted, once per counter.
      require(delivered == 1 && record.sealed);
      require(acceptedCounters_.insert(record.counter).second);
      checkDelivered(network_->delivered.back(), record.plain);
    }
    checkSent();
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

  // Transport messages the engine sent on the session open with the peer's
  // keys, at rising counters.
  void checkSent() {
    for (; checked_ < sent_.size(); ++checked_) {
      const Bytes& datagram = sent_[checked_].datagram;
      if (wire::classify(datagram) != wire::Type::transport) continue;
      if (wire::load32(datagram.data() + wire::transport::receiver) != peerIndex) continue;
      const std::uint64_t counter = wire::load64(datagram.data() + wire::transport::counter);
      require(!lastSentCounter_ || counter > *lastSentCounter_);
      lastSentCounter_ = counter;
      Bytes plain(datagram.size());
      require(opener_->open(counter, std::span(datagram).subspan(wire::transport::headerSize), plain.data()));
    }
  }

  std::optional<Bytes> sentOfType(wire::Type type) {
    for (const Sent& s : sent_) {
      if (wire::classify(s.datagram) == type) return s.datagram;
    }
    return std::nullopt;
  }

  void installKeys(const TransportKeys& session, std::uint32_t engineIndex) {
    sealer_ = std::make_unique<TransportCipher>(session.send.bytes(), true);
    opener_ = std::make_unique<TransportCipher>(session.receive.bytes(), false);
    engineIndex_ = engineIndex;
  }

  // The peer starts; the engine's session waits for the peer's first
  // transport message, which the script may or may not send.
  bool initiate() {
    HandshakeState state;
    InitiationMessage initiation;
    if (!createInitiation(keys_.peer, keys_.engineSeenByPeer, peerIndex, keys_.timestamps.next(), state, initiation)) {
      return false;
    }
    CookieGenerator(keys_.engine.publicKey, 120s).addMacs(initiation, Clock::now());
    port_->receive(initiation, endpoints[0]);
    io_.poll();
    const auto response = sentOfType(wire::Type::response);
    if (!response) return false;
    const auto session = consumeResponse(keys_.peer, keys_.engineSeenByPeer, state, *response);
    if (!session) return false;
    installKeys(*session, wire::load32(response->data() + wire::response::sender));
    return true;
  }

  // The engine has started; the peer answers.
  bool answerInitiation() {
    const auto initiation = sentOfType(wire::Type::initiation);
    if (!initiation) return false;
    const PeerKeys& known = keys_.engineSeenByPeer;
    auto consumed = consumeInitiation(keys_.peer, *initiation, [&](const Bytes32& key) -> const PeerKeys* {
      return key == keys_.engine.publicKey ? &known : nullptr;
    });
    if (!consumed) return false;
    const std::uint32_t engineIndex = consumed->state.remoteIndex;  // the state is wiped once answered
    ResponseMessage response;
    const auto session = createResponse(known, peerIndex, consumed->state, response);
    if (!session) return false;
    CookieGenerator(keys_.engine.publicKey, 120s).addMacs(response, Clock::now());
    installKeys(*session, engineIndex);
    port_->receive(response, endpoints[0]);
    io_.poll();
    checkSent();
    // The engine confirms the session with what waited, or a keepalive.
    return lastSentCounter_.has_value();
  }

  static constexpr std::uint32_t peerIndex = 0x0badcafe;

  Keys& keys_;
  asio::io_context io_;
  std::shared_ptr<Network> network_;
  std::vector<Sent> sent_;
  CapturingPort* port_ = nullptr;  // owned by the engine
  std::shared_ptr<Engine> engine_;

  std::unique_ptr<TransportCipher> sealer_;
  std::unique_ptr<TransportCipher> opener_;
  std::uint32_t engineIndex_ = 0;
  std::uint64_t counter_ = 0;
  std::set<std::uint64_t> acceptedCounters_;
  std::deque<Record> history_;
  std::size_t checked_ = 0;
  std::optional<std::uint64_t> lastSentCounter_;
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
