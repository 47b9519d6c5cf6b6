#pragma once
// Two engine cores joined by an in-memory link and one manual clock: the
// clock moves only when a test advances it, and then every datagram in flight
// arrives and every timer fires at its own moment, in order. The link can
// drop, duplicate, delay and reorder, from a seeded generator, so a run
// always takes the same course. No socket, thread or real clock.
#include "ip_packets.hpp"
#include "keys.hpp"
#include "wireguard/engine.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace vorn::wireguard::testing {

using Endpoint = DatagramPort::Endpoint;

// What one direction of the link does to each datagram.
struct LinkFaults {
  double drop = 0;       // share lost
  double duplicate = 0;  // share that arrives twice
  std::chrono::milliseconds delay{1};
  std::chrono::milliseconds spread{0};  // extra random delay, which reorders
};

// A datagram an engine sent, when, and where to.
struct Sent {
  Clock::time_point at;
  Endpoint to;
  Packet datagram;
};

// The packet side of one engine: collects what it delivers, with the time.
class MemoryInterface final : public vorn::PacketInterface {
 public:
  void deliverInbound(std::span<const std::uint8_t> packet) override {
    delivered.emplace_back(packet.begin(), packet.end());
  }
  // The pair hands outbound packets to the engine itself.
  void setOutboundSink(Sink) override {}
  int mtu() const override { return 1420; }
  void close() override {}

  std::vector<Packet> delivered;
};

class EnginePair;

// One engine at an address of the in-memory network.
class Node final : public DatagramPort {
 public:
  Node(EnginePair& pair, Endpoint address, const Timing& timing);

  vorn::Result<void> open(std::uint16_t) override {
    open_ = true;
    return {};
  }
  void close() override { open_ = false; }
  bool isOpen() const override { return open_; }
  std::uint16_t port() const override { return open_ ? address.port() : 0; }
  bool send(const Endpoint& to, std::span<const std::uint8_t> datagram) override;

  // Datagrams of one kind this engine sent, in order.
  std::vector<Sent> sentOf(wire::Type type) const;
  // The value of `key` in this engine's dump for its one peer.
  std::string peerValue(std::string_view key) const;

  HexKeys keys;
  Endpoint address;
  std::shared_ptr<MemoryInterface> iface;
  std::unique_ptr<Engine> engine;
  std::vector<Sent> sent;

 private:
  EnginePair& pair_;
  bool open_ = false;
};

class EnginePair {
 public:
  // A starts the handshakes: it knows B's address. B learns A's from them,
  // as the peer of a relay does. Both are up and configured.
  explicit EnginePair(Timing timing = {}, std::uint32_t seed = 1, int keepaliveOfA = 0);

  Node a;
  Node b;
  LinkFaults aToB;
  LinkFaults bToA;

  Clock::time_point now() const { return now_.steady; }
  Clock::duration elapsed() const { return now_.steady - start_; }
  // Moves the clock, delivering what arrives and firing what is due on the way.
  void advance(Clock::duration by);
  // A packet from the interface of `from` into its engine, now.
  void send(Node& from, const Packet& packet);
  // Datagrams arriving at `to` now, from wherever the test says, all before
  // its queued handshakes are handled: a burst.
  void inject(Node& to, const std::vector<Packet>& datagrams, const Endpoint& from);
  // More configuration lines for one engine, now.
  vorn::Result<void> configure(Node& node, const std::string& text);
  // A's handshake with B, started by a packet and run to completion.
  void connect();

 private:
  friend class Node;
  struct InFlight {
    Node* to;
    Endpoint from;
    Packet datagram;
  };
  void transmit(Node& from, const Endpoint& to, std::span<const std::uint8_t> datagram);
  void settle(Node& node);

  Now now_;
  Clock::time_point start_;
  std::mt19937 random_;
  // By arrival time; equal times keep their sending order.
  std::multimap<Clock::time_point, InFlight> inFlight_;
};

// A packet from A's inner address to B's, or back, to a port that tells them apart.
Packet fromA(std::uint16_t port, const std::string& payload = "data");
Packet fromB(std::uint16_t port, const std::string& payload = "data");

}  // namespace vorn::wireguard::testing
