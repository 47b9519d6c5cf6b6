/*
 * Implements the in-memory network between two engines: each Node records what its engine sends
 * and passes it to the pair, which applies that direction's faults and queues the datagram in
 * inFlight_ by arrival time. advance steps the clock from event to event, taking the earliest
 * queued arrival or engine deadline, and delivers arrivals before firing timers. After each
 * delivery or timer, settle drains the engine's queued handshakes. The constructor brings both
 * engines up and then configures them, giving only A the other's endpoint.
 */
#include "engine_pair.hpp"

#include "support/engine_config.hpp"
#include "wireguard/messages.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

namespace vorn::wireguard::testing {
namespace {

using namespace std::chrono_literals;
using vorn::testing::EngineConfigText;

Endpoint endpoint(const char* address, std::uint16_t port) {
  return Endpoint(boost::asio::ip::make_address(address), port);
}

}  // namespace

Node::Node(EnginePair& pair, Endpoint at, const Timing& timing)
    : keys(newKeys()),
      address(std::move(at)),
      iface(std::make_shared<MemoryInterface>()),
      engine(std::make_unique<Engine>(iface, *this, timing)),
      pair_(pair) {}

// Records the datagram before the link sees it, so `sent` lists it even when the link drops it or
// nobody is at that address; the result is true in every case.
bool Node::send(const Endpoint& to, std::span<const std::uint8_t> datagram) {
  sent.push_back({pair_.now(), to, Packet(datagram.begin(), datagram.end())});
  pair_.transmit(*this, to, datagram);
  return true;
}

std::vector<Sent> Node::sentOf(wire::Type type) const {
  std::vector<Sent> out;
  std::copy_if(sent.begin(), sent.end(), std::back_inserter(out),
               [type](const Sent& s) { return wire::classify(s.datagram) == type; });
  return out;
}

std::string Node::peerValue(std::string_view key) const {
  const auto dump = engine->ipcGet();
  // Empty both when the dump fails and when the key is absent.
  return dump ? dumpValue(*dump, key).value_or("") : "";
}

EnginePair::EnginePair(Timing timing, std::uint32_t seed, int keepaliveOfA)
    : a(*this, endpoint("192.0.2.1", 51820), timing),
      b(*this, endpoint("192.0.2.2", 51821), timing),
      // Any fixed moment will do; the wall clock only stamps handshakes.
      now_{Clock::time_point(1h), std::chrono::system_clock::time_point(std::chrono::hours(24 * 365 * 56))},
      start_(now_.steady),
      random_(seed) {
  for (Node* node : {&a, &b}) EXPECT_TRUE(node->engine->up(now_));
  const auto configOfB = EngineConfigText().privateKey(b.keys.privateHex).peer(a.keys.publicHex).allowedIp("10.7.0.1/32");
  auto configOfA =
      EngineConfigText().privateKey(a.keys.privateHex).peer(b.keys.publicHex).endpoint("192.0.2.2:51821").allowedIp("10.7.0.2/32");
  // Zero or less leaves persistent keepalive unset.
  if (keepaliveOfA > 0) configOfA.keepalive(keepaliveOfA);
  EXPECT_TRUE(b.engine->ipcSet(now_, configOfB.text()));
  EXPECT_TRUE(a.engine->ipcSet(now_, configOfA.text()));
}

void EnginePair::advance(Clock::duration by) {
  const Clock::time_point target = now_.steady + by;
  // Example: with an arrival queued at 1 ms and no deadline before 10 s, advance(1s) jumps to 1 ms
  // and delivers; the next event then lies past the target, so the loop ends.
  while (true) {
    std::optional<Clock::time_point> next;
    if (!inFlight_.empty()) next = inFlight_.begin()->first;
    for (Node* node : {&a, &b}) {
      const auto deadline = node->engine->nextDeadline();
      if (deadline && (!next || *deadline < *next)) next = deadline;
    }
    if (!next || *next > target) break;
    // The clock never goes back: a deadline already past is handled at the current time. The wall
    // clock moves by the same step.
    if (*next > now_.steady) {
      now_.wall += *next - now_.steady;
      now_.steady = *next;
    }
    while (!inFlight_.empty() && inFlight_.begin()->first <= now_.steady) {
      // The entry is taken out before delivery, because delivering can make the engine send and
      // add new entries to inFlight_.
      const InFlight arrival = std::move(inFlight_.extract(inFlight_.begin()).mapped());
      inject(*arrival.to, {arrival.datagram}, arrival.from);
    }
    for (Node* node : {&a, &b}) {
      const auto deadline = node->engine->nextDeadline();
      // Only engines whose deadline has come fire; the other keeps waiting.
      if (!deadline || *deadline > now_.steady) continue;
      node->engine->onTimer(now_);
      settle(*node);
    }
  }
  // The rest of the step passes with nothing due.
  now_.wall += target - now_.steady;
  now_.steady = target;
}

void EnginePair::send(Node& from, const Packet& packet) { from.engine->onPacket(now_, packet); }

void EnginePair::inject(Node& to, const std::vector<Packet>& datagrams, const Endpoint& from) {
  for (const Packet& datagram : datagrams) to.engine->onDatagram(now_, datagram, from);
  settle(to);
}

vorn::Result<void> EnginePair::configure(Node& node, const std::string& text) {
  return node.engine->ipcSet(now_, text);
}

void EnginePair::connect() {
  send(a, fromA(1, "hello"));
  advance(1s);
}

void EnginePair::transmit(Node& from, const Endpoint& to, std::span<const std::uint8_t> datagram) {
  Node* destination = to == a.address ? &a : to == b.address ? &b : nullptr;
  // A datagram to an unknown address vanishes without touching the generator.
  if (destination == nullptr) return;  // nobody is there
  const LinkFaults& faults = &from == &a ? aToB : bToA;
  std::uniform_real_distribution<double> chance(0, 1);
  // The draws come in a fixed order (drop, then duplicate, then one delay per copy), so a given
  // seed repeats a run exactly.
  if (chance(random_) < faults.drop) return;
  const int copies = chance(random_) < faults.duplicate ? 2 : 1;
  for (int i = 0; i < copies; ++i) {
    // Each copy gets its own extra delay from 0 to spread inclusive, so duplicates can arrive out
    // of order.
    const auto extra = std::uniform_int_distribution<std::int64_t>(0, faults.spread.count())(random_);
    inFlight_.emplace(now_.steady + faults.delay + std::chrono::milliseconds(extra),
                      InFlight{destination, from.address, Packet(datagram.begin(), datagram.end())});
  }
}

void EnginePair::settle(Node& node) {
  while (node.engine->handshakesWaiting()) node.engine->drainHandshakes(now_);
}

Packet fromA(std::uint16_t port, const std::string& payload) {
  // Source port is always 4000; only the destination port varies.
  return udpDatagram(address("10.7.0.1"), 4000, address("10.7.0.2"), port, payload);
}

Packet fromB(std::uint16_t port, const std::string& payload) {
  return udpDatagram(address("10.7.0.2"), 4000, address("10.7.0.1"), port, payload);
}

}  // namespace vorn::wireguard::testing
