// The protocol's rules in time, each shown by advancing a manual clock over
// an in-memory link between two engines: retries and giving up, rekeying,
// keepalives, the end of a session's keys, cookies under load and roaming.
#include "engine_pair.hpp"
#include "support/engine_config.hpp"
#include "wireguard/messages.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

namespace vorn::wireguard::testing {
namespace {

using namespace std::chrono_literals;
using vorn::testing::EngineConfigText;

Bytes32 keyOf(const std::string& hex) {
  Bytes32 key{};
  for (std::size_t i = 0; i < key.size(); ++i) {
    key[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  }
  return key;
}

int sessionsOf(const Node& holder, const Node& peer) { return holder.engine->sessionsOf(keyOf(peer.keys.publicHex)); }

bool isKeepalive(const Sent& s) {
  return wire::classify(s.datagram) == wire::Type::transport && s.datagram.size() == wire::transport::minSize;
}

std::vector<Sent> keepalivesOf(const Node& node, Clock::time_point from = {}) {
  std::vector<Sent> out;
  std::copy_if(node.sent.begin(), node.sent.end(), std::back_inserter(out),
               [from](const Sent& s) { return isKeepalive(s) && s.at >= from; });
  return out;
}

std::uint32_t senderIndex(const Packet& handshake) { return wire::load32(handshake.data() + wire::initiation::sender); }
std::uint32_t receiverIndex(const Packet& transport) {
  return wire::load32(transport.data() + wire::transport::receiver);
}
std::uint64_t counterOf(const Packet& transport) { return wire::load64(transport.data() + wire::transport::counter); }

std::multiset<std::string> payloadsAt(const Node& node, std::uint16_t port) {
  std::multiset<std::string> out;
  for (const Packet& p : node.iface->delivered) {
    if (auto payload = udpPayloadTo(p, port)) out.insert(*payload);
  }
  return out;
}

TEST(EngineTime, HandshakeRetriesEveryRekeyTimeoutWithJitterThenGivesUp) {
  EnginePair pair;
  pair.aToB.drop = 1;  // B never hears A
  const auto start = pair.now();
  pair.send(pair.a, fromA(1, "waits"));
  pair.advance(200s);
  const auto initiations = pair.a.sentOf(wire::Type::initiation);
  // The first, then a retry per rekey timeout until more than 90 s worth
  // (18 of them) have gone unanswered.
  ASSERT_EQ(initiations.size(), 20u);
  EXPECT_EQ(initiations.front().at, start);
  std::set<std::uint32_t> senders{senderIndex(initiations.front().datagram)};
  std::set<Clock::duration> gaps;
  for (std::size_t i = 1; i < initiations.size(); ++i) {
    const auto gap = initiations[i].at - initiations[i - 1].at;
    EXPECT_GE(gap, 5000ms) << i;
    EXPECT_LE(gap, 5333ms) << i;
    gaps.insert(gap);
    senders.insert(senderIndex(initiations[i].datagram));
  }
  EXPECT_GT(gaps.size(), 1u);              // jittered
  EXPECT_EQ(senders.size(), 20u);          // each a new handshake
  // Given up: the waiting packet is dropped, and nothing more goes out
  // even once B is reachable, until new traffic asks again.
  pair.aToB.drop = 0;
  pair.advance(60s);
  EXPECT_EQ(pair.a.sentOf(wire::Type::initiation).size(), 20u);
  pair.send(pair.a, fromA(1, "asks again"));
  pair.advance(1s);
  EXPECT_EQ(payloadsAt(pair.b, 1), std::multiset<std::string>{"asks again"});
}

TEST(EngineTime, TheInitiatorRekeysWhenItsSessionReachesRekeyAfterTime) {
  EnginePair pair;
  pair.connect();
  const auto start = pair.a.sentOf(wire::Type::initiation).front().at;
  // Data both ways every 10 s, so that no other rule asks for a handshake.
  for (std::uint16_t i = 0; i < 14; ++i) {
    pair.send(pair.a, fromA(2, std::to_string(i)));
    pair.advance(5s);
    pair.send(pair.b, fromB(3, std::to_string(i)));
    pair.advance(5s);
  }
  const auto initiations = pair.a.sentOf(wire::Type::initiation);
  ASSERT_EQ(initiations.size(), 2u);
  EXPECT_GE(initiations[1].at - start, 120s);
  EXPECT_LT(initiations[1].at - start, 130s);  // at the first packet sent after
  EXPECT_TRUE(pair.b.sentOf(wire::Type::initiation).empty());  // the responder leaves it to the initiator
  EXPECT_EQ(payloadsAt(pair.b, 2).size(), 14u);
  EXPECT_EQ(payloadsAt(pair.a, 3).size(), 14u);
  const auto transports = pair.a.sentOf(wire::Type::transport);
  EXPECT_NE(receiverIndex(transports.front().datagram), receiverIndex(transports.back().datagram));
}

TEST(EngineTime, TheInitiatorRekeysAfterRekeyAfterMessages) {
  struct Case {
    const char* what;
    std::uint64_t rekeyAfterMessages;
    std::size_t initiations;
  };
  const Case cases[] = {{"after 20 messages", 20, 2}, {"the product's count", Timing{}.rekeyAfterMessages, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Timing timing;
    timing.rekeyAfterMessages = c.rekeyAfterMessages;
    EnginePair pair(timing);
    pair.connect();  // "hello" goes at counter 0
    pair.advance(5s);  // past the spacing of initiations
    for (std::uint16_t i = 0; i < 30; ++i) pair.send(pair.a, fromA(2, std::to_string(i)));
    const auto initiations = pair.a.sentOf(wire::Type::initiation);
    ASSERT_EQ(initiations.size(), c.initiations);
    if (c.initiations == 2) {
      // Right after the message that took the counter past the limit.
      const auto at = std::find_if(pair.a.sent.begin(), pair.a.sent.end(), [&](const Sent& s) {
        return s.datagram == initiations[1].datagram;
      });
      ASSERT_NE(at, pair.a.sent.begin());
      EXPECT_EQ(counterOf(std::prev(at)->datagram), 20u);
    }
    pair.advance(1s);
    EXPECT_EQ(payloadsAt(pair.b, 2).size(), 30u);
  }
}

TEST(EngineTime, ReceivedDataIsAnsweredWithAKeepaliveAfterKeepaliveTimeoutUnlessDataGoesBack) {
  struct Case {
    const char* what;
    int packets;
    bool reply;
    std::vector<std::chrono::milliseconds> keepalives;  // after the first packet was sent
  };
  const Case cases[] = {
      {"B replies within the timeout", 1, true, {}},
      {"B stays silent", 1, false, {10001ms}},
      // Data that came while one was due asks for one more, a timeout later.
      {"two packets, B silent", 2, false, {10001ms, 20001ms}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EnginePair pair;
    pair.connect();
    pair.advance(30s);  // past the keepalive that "hello" earns
    const auto sent = pair.now();
    for (int i = 0; i < c.packets; ++i) pair.send(pair.a, fromA(2));
    pair.advance(5s);
    if (c.reply) pair.send(pair.b, fromB(3));
    pair.advance(60s);
    std::vector<std::chrono::milliseconds> keepalives;
    for (const Sent& k : keepalivesOf(pair.b, sent)) {
      keepalives.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(k.at - sent));
    }
    EXPECT_EQ(keepalives, c.keepalives);  // the data arrives 1 ms after it is sent
  }
}

TEST(EngineTime, PersistentKeepaliveGoesOutAtItsIntervalWhileIdle) {
  EnginePair pair({}, 1, 25);  // turned on while up: the handshake starts at once
  pair.advance(1s);
  ASSERT_EQ(sessionsOf(pair.a, pair.b), 1);
  const auto from = pair.now();
  pair.advance(101s);
  const auto keepalives = keepalivesOf(pair.a, from);
  ASSERT_EQ(keepalives.size(), 4u);
  for (std::size_t i = 1; i < keepalives.size(); ++i) EXPECT_EQ(keepalives[i].at - keepalives[i - 1].at, 25s);
  // Traffic pushes the next one back to 25 s after the last packet either
  // way: here B's keepalive for A's data.
  pair.send(pair.a, fromA(2));
  const auto sent = pair.now();
  pair.advance(40s);
  const auto ofB = keepalivesOf(pair.b, sent);
  const auto after = keepalivesOf(pair.a, sent);
  ASSERT_EQ(ofB.size(), 1u);
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after.front().at - (ofB.front().at + 1ms), 25s);
}

TEST(EngineTime, KeysAreZeroedThreeRejectAfterTimesAfterTheHandshake) {
  EnginePair pair;
  pair.connect();
  const auto derivedByB = pair.b.sentOf(wire::Type::response).front().at;
  const auto derivedByA = derivedByB + 1ms;  // the response's way back
  pair.advance(derivedByB + 540s - 1ms - pair.now());
  EXPECT_EQ(sessionsOf(pair.a, pair.b), 1);
  EXPECT_EQ(sessionsOf(pair.b, pair.a), 1);
  pair.advance(1ms);
  EXPECT_EQ(sessionsOf(pair.b, pair.a), 0);
  EXPECT_EQ(sessionsOf(pair.a, pair.b), 1);
  pair.advance(derivedByA + 540s - pair.now());
  EXPECT_EQ(sessionsOf(pair.a, pair.b), 0);
  // New traffic starts over.
  pair.send(pair.a, fromA(2, "later"));
  pair.advance(1s);
  EXPECT_EQ(payloadsAt(pair.b, 2), std::multiset<std::string>{"later"});
}

TEST(EngineTime, ASessionCarriesNothingOnceRejectAfterTimeOld) {
  struct Case {
    const char* what;
    std::chrono::milliseconds age;
    bool delivered;
  };
  for (const Case& c : {Case{"just younger", 179999ms, true}, Case{"reject-after-time old", 180000ms, false}}) {
    SCOPED_TRACE(c.what);
    EnginePair pair;
    pair.connect();
    const auto created = pair.b.sentOf(wire::Type::response).front().at + 1ms;  // A's session
    // B seals a packet that the link holds back; it arrives when the test says.
    pair.bToA.drop = 1;
    pair.advance(99s);
    pair.send(pair.b, fromB(3, "held"));
    const Packet held = pair.b.sentOf(wire::Type::transport).back().datagram;
    pair.advance(created + c.age - pair.now());
    pair.inject(pair.a, {held}, pair.b.address);
    EXPECT_EQ(payloadsAt(pair.a, 3).size(), c.delivered ? 1u : 0u);
    // Nor does A send on it: the packet waits for a new handshake.
    const std::size_t initiations = pair.a.sentOf(wire::Type::initiation).size();
    const std::size_t transports = pair.a.sentOf(wire::Type::transport).size();
    pair.advance(5s);  // past the spacing of initiations
    pair.send(pair.a, fromA(2));
    if (!c.delivered) {
      EXPECT_EQ(pair.a.sentOf(wire::Type::initiation).size(), initiations + 1);
      EXPECT_EQ(pair.a.sentOf(wire::Type::transport).size(), transports);
    }
  }
}

TEST(EngineTime, UnderLoadAHandshakeIsAnsweredWithACookieAndTheRetryWithItGetsThrough) {
  EnginePair pair;
  pair.aToB.drop = 1;  // A's handshakes reach B only as the test hands them over
  pair.send(pair.a, fromA(2, "through"));
  const Packet first = pair.a.sentOf(wire::Type::initiation).front().datagram;
  // A burst deep enough to load B's queue: each gets a cookie reply instead
  // of the costly answer; the replies reach A.
  const std::vector<Packet> burst(HandshakeGate::loadedDepth + 10, first);
  pair.inject(pair.b, burst, pair.a.address);
  EXPECT_EQ(pair.b.sentOf(wire::Type::cookieReply).size(), burst.size());
  EXPECT_TRUE(pair.b.sentOf(wire::Type::response).empty());
  // A's retry carries MAC2 made with the cookie, and B, loaded again, takes it.
  pair.advance(5400ms);
  const auto initiations = pair.a.sentOf(wire::Type::initiation);
  ASSERT_EQ(initiations.size(), 2u);
  const Packet retry = initiations[1].datagram;
  auto macTwo = [](const Packet& p) { return std::vector<std::uint8_t>(p.begin() + wire::initiation::mac2, p.end()); };
  EXPECT_EQ(macTwo(first), std::vector<std::uint8_t>(macSize, 0));
  EXPECT_NE(macTwo(retry), std::vector<std::uint8_t>(macSize, 0));
  std::vector<Packet> loaded = burst;
  loaded.push_back(retry);
  pair.inject(pair.b, loaded, pair.a.address);
  const auto responses = pair.b.sentOf(wire::Type::response);
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(wire::load32(responses.front().datagram.data() + wire::response::receiver), senderIndex(retry));
  pair.aToB.drop = 0;
  pair.advance(1s);
  EXPECT_EQ(payloadsAt(pair.b, 2), std::multiset<std::string>{"through"});
}

TEST(EngineTime, AReplayedInitiationIsAnsweredOnlyOnce) {
  EnginePair pair;
  pair.aToB.drop = 1;
  pair.send(pair.a, fromA(2));
  const Packet initiation = pair.a.sentOf(wire::Type::initiation).front().datagram;
  pair.inject(pair.b, {initiation}, pair.a.address);
  pair.advance(50ms);  // past the flood interval: only the timestamp can refuse it
  pair.inject(pair.b, {initiation}, pair.a.address);
  EXPECT_EQ(pair.b.sentOf(wire::Type::response).size(), 1u);
}

TEST(EngineTime, PresharedKeysMustMatchForAHandshake) {
  const std::string psk = newKeys().privateHex;
  struct Case {
    const char* what;
    std::string ofA, ofB;
    bool completes;
  };
  const Case cases[] = {{"matching", psk, psk, true}, {"mismatched", psk, newKeys().privateHex, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EnginePair pair;
    ASSERT_TRUE(pair.configure(pair.a, EngineConfigText().peer(pair.b.keys.publicHex).presharedKey(c.ofA).text()));
    ASSERT_TRUE(pair.configure(pair.b, EngineConfigText().peer(pair.a.keys.publicHex).presharedKey(c.ofB).text()));
    pair.send(pair.a, fromA(2));
    pair.advance(100s);  // every retry
    EXPECT_EQ(pair.a.peerValue("last_handshake_time_sec") != "0", c.completes);
    EXPECT_EQ(pair.b.peerValue("last_handshake_time_sec") != "0", c.completes);
    EXPECT_EQ(payloadsAt(pair.b, 2).size(), c.completes ? 1u : 0u);
  }
}

TEST(EngineTime, APacketNoPeerIsAllowedToCarryNeverLeaves) {
  EnginePair pair;
  pair.connect();
  const std::size_t before = pair.a.sent.size();
  pair.send(pair.a, udpDatagram(address("10.7.0.1"), 4000, address("10.8.0.1"), 2, "nowhere"));
  pair.advance(30s);
  EXPECT_EQ(pair.a.sent.size(), before);
}

TEST(EngineTime, TheResponderFollowsThePeerToWhereAuthenticatedPacketsComeFrom) {
  EnginePair pair;
  pair.connect();
  ASSERT_EQ(pair.b.peerValue("endpoint"), "192.0.2.1:51820");
  // Anything unauthenticated from elsewhere leaves it where it is: a replay
  // of A's last message, or a forgery on its session.
  const Endpoint stranger(boost::asio::ip::make_address("198.51.100.9"), 4444);
  Packet forged = pair.a.sentOf(wire::Type::transport).back().datagram;
  pair.inject(pair.b, {forged}, stranger);
  forged.back() ^= 1;
  wire::store64(forged.data() + wire::transport::counter, 1000);
  pair.inject(pair.b, {forged}, stranger);
  EXPECT_EQ(pair.b.peerValue("endpoint"), "192.0.2.1:51820");
  // A's address changes, as behind a NAT that rebinds: its next packet
  // moves B, whose answer reaches A where it is now.
  pair.a.address = Endpoint(boost::asio::ip::make_address("203.0.113.5"), 40000);
  pair.send(pair.a, fromA(2, "moved"));
  pair.advance(10ms);
  EXPECT_EQ(pair.b.peerValue("endpoint"), "203.0.113.5:40000");
  pair.send(pair.b, fromB(3, "found you"));
  pair.advance(10ms);
  EXPECT_EQ(payloadsAt(pair.a, 3), std::multiset<std::string>{"found you"});
}

// A datagram of A's that never reached B (held back by whoever is on the
// path) is sent on later. While B keeps the session it was sealed for, as the
// previous one after a rekey, it is taken: the peer may still be switching.
// Once a second rekey has replaced that session too, its index names nothing
// and B drops the datagram unopened.
TEST(EngineTime, AHeldBackDatagramCountsOnlyWhileItsSessionIsKept) {
  for (const std::size_t rekeys : {1u, 2u}) {
    SCOPED_TRACE(rekeys);
    Timing timing;
    timing.rekeyAfterTime = 20s;
    EnginePair pair(timing);
    pair.connect();
    pair.aToB.drop = 1;
    pair.send(pair.a, fromA(2, "held back"));
    pair.advance(10ms);
    const Packet heldBack = pair.a.sentOf(wire::Type::transport).back().datagram;
    pair.aToB.drop = 0;
    // Data both ways, so that only the session's age asks for a handshake.
    for (std::uint16_t i = 0; pair.a.sentOf(wire::Type::initiation).size() < 1 + rekeys; ++i) {
      ASSERT_LT(i, 20);
      pair.send(pair.a, fromA(2, std::to_string(i)));
      pair.advance(5s);
      pair.send(pair.b, fromB(3, std::to_string(i)));
      pair.advance(5s);
    }
    pair.advance(1s);  // B confirms the new session with A's first packet on it
    ASSERT_EQ(sessionsOf(pair.b, pair.a), 2);
    ASSERT_EQ(payloadsAt(pair.b, 2).count("held back"), 0u);
    pair.inject(pair.b, {heldBack}, pair.a.address);
    EXPECT_EQ(payloadsAt(pair.b, 2).count("held back"), rekeys == 1 ? 1u : 0u);
  }
}

// Through rekeys, over a link that duplicates and reorders: each packet
// arrives exactly once. With losses too, handshakes and data still get
// through, and nothing arrives twice.
TEST(EngineTime, DataSurvivesALinkThatDuplicatesReordersAndDrops) {
  struct Case {
    const char* what;
    double drop;
  };
  for (const Case& c : {Case{"no losses", 0.0}, Case{"a fifth lost", 0.2}}) {
    SCOPED_TRACE(c.what);
    EnginePair pair({}, 7);
    for (LinkFaults* faults : {&pair.aToB, &pair.bToA}) *faults = LinkFaults{c.drop, 0.2, 5ms, 30ms};
    constexpr int count = 20000;
    for (int i = 0; i < count; ++i) {
      pair.send(pair.a, fromA(2, std::to_string(i)));
      if (i % 10 == 0) pair.send(pair.b, fromB(3, std::to_string(i)));
      pair.advance(20ms);
    }
    pair.advance(1s);
    const auto atB = payloadsAt(pair.b, 2);
    EXPECT_EQ(std::set<std::string>(atB.begin(), atB.end()).size(), atB.size());  // none twice
    EXPECT_GE(pair.a.sentOf(wire::Type::initiation).size(), 4u);                 // 400 s: three rekeys at least
    if (c.drop == 0) {
      EXPECT_EQ(atB.size(), std::size_t{count});
      EXPECT_EQ(payloadsAt(pair.a, 3).size(), std::size_t{count / 10});
    } else {
      EXPECT_GT(atB.size(), std::size_t{count / 2});
    }
  }
}

}  // namespace
}  // namespace vorn::wireguard::testing
