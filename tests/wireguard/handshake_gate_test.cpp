// MAC1, MAC2 and cookie replies while the handshake queue is loaded.
#include "wireguard/handshake_gate.hpp"
#include "wireguard/messages.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vorn::wireguard {
namespace {

using namespace std::chrono_literals;
using Message = std::array<std::uint8_t, wire::initiation::size>;

// The tests pass this depth to admit() as the load condition;
// WithoutLoadEveryValidMessageIsProcessed shows that one less than it still counts as unloaded.
constexpr std::size_t loaded = HandshakeGate::loadedDepth;

// Only the last byte of a 192.0.2.x address and the port vary, so two sources that differ in just
// one of them show what a cookie is bound to.
SourceAddress source(std::uint8_t last, std::uint16_t port) {
  SourceAddress s;
  s.v4 = true;
  s.address = {192, 0, 2, last};  // never sent anywhere: only hashed
  s.port = port;
  return s;
}

// The responder's gate and one sender's view of it.
struct Rig {
  // The comma expression runs initCrypto() before generateKeyPair(). Members initialize in
  // declaration order, so responder exists before gate and sender read its public key. The cookie
  // test's 121s case steps past the 120s passed here.
  Rig() : responder((initCrypto(), generateKeyPair())), gate(responder.publicKey, 120s), sender(responder.publicKey, 120s) {}

  // Each call gives a different message: bytes 8 up to mac1 follow a pattern shifted by counter,
  // for example byte 8 is 56 on the first call and 57 on the second. addMacs then fills the MAC
  // fields and the sender keeps track of this latest message, so a later call changes which cookie
  // reply it accepts.
  Message initiation() {
    Message m{};
    wire::storeType(m.data(), wire::Type::initiation);
    wire::store32(m.data() + wire::initiation::sender, 77);
    for (std::size_t i = 8; i < wire::initiation::mac1; ++i) m[i] = static_cast<std::uint8_t>(i * 7 + counter);
    ++counter;
    sender.addMacs(m, now);
    return m;
  }

  // Sends a message under load, hands the cookie reply to the sender.
  void fetchCookie(const SourceAddress& from) {
    const Message m = initiation();
    // ASSERT_* in a void helper returns only from fetchCookie, so the calling test goes on after a
    // failure here.
    ASSERT_EQ(gate.admit(m, from, loaded, now), HandshakeGate::Verdict::sendCookie);
    // 77 is the sender index written into initiation(), and the reply must carry it back in its
    // receiver field.
    const auto reply = gate.cookieReply(m, 77, from, now);
    EXPECT_EQ(wire::load32(reply.data() + wire::cookieReply::receiver), 77u);
    ASSERT_TRUE(sender.consumeReply(reply, now));
  }

  StaticKeyPair responder;
  HandshakeGate gate;
  CookieGenerator sender;
  // The time is fixed when the rig is built; tests move it by adding offsets instead of sleeping.
  Clock::time_point now = Clock::now();
  int counter = 0;
};

// Each TEST_F gets a fresh Rig, so cookies, load state and rate buckets never carry over between
// tests.
class Gate : public ::testing::Test, public Rig {};

TEST_F(Gate, Mac1ProvesKnowledgeOfOurPublicKey) {
  Message good = initiation();
  EXPECT_TRUE(gate.validMac1(good));
  // These bits are flipped in turn at the first byte, one in the middle, the last byte before MAC1
  // and the first byte of MAC1, and each flip must break MAC1. This shows that MAC1 covers
  // everything before it as well as itself.
  for (std::size_t at : {std::size_t{0}, std::size_t{40}, wire::initiation::mac1 - 1, wire::initiation::mac1}) {
    Message bad = good;
    bad[at] ^= 1;
    EXPECT_FALSE(gate.validMac1(bad)) << at;
  }
  // MAC2 comes after MAC1, so changing MAC2 leaves MAC1 valid.
  Message mac2Changed = good;
  mac2Changed[wire::initiation::mac2] ^= 1;
  EXPECT_TRUE(gate.validMac1(mac2Changed));

  // MACs keyed to another public key must not pass this gate.
  CookieGenerator stranger(generateKeyPair().publicKey, 120s);
  Message other = good;
  stranger.addMacs(other, now);
  EXPECT_FALSE(gate.validMac1(other));
}

TEST_F(Gate, WithoutLoadEveryValidMessageIsProcessed) {
  for (int i = 0; i < 50; ++i) {
    // Below the load depth, 50 messages from one source are all processed: no cookie is needed and
    // no rate limit applies.
    EXPECT_EQ(gate.admit(initiation(), source(1, 1000), loaded - 1, now), HandshakeGate::Verdict::process);
  }
}

TEST_F(Gate, UnderLoadACookieFromUsIsRequiredAndBoundToTheSource) {
  const SourceAddress from = source(1, 1000);
  fetchCookie(from);
  struct Case {
    const char* name;
    SourceAddress from;
    std::chrono::milliseconds later;
    HandshakeGate::Verdict verdict;
  };
  const Case cases[] = {
      {"same source with its cookie", from, 0ms, HandshakeGate::Verdict::process},
      {"other port", source(1, 1001), 0ms, HandshakeGate::Verdict::sendCookie},
      {"other address", source(2, 1000), 0ms, HandshakeGate::Verdict::sendCookie},
      {"after our secret changed", from, 121s, HandshakeGate::Verdict::sendCookie},
  };
  // Each case gets a fresh Rig, so the cookie and the rate bucket used by one case don't affect
  // the next. The cookie is always fetched for `from`, and the new message is then presented from
  // c.from at now + c.later.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig fresh;
    fresh.fetchCookie(from);
    const Message m = fresh.initiation();
    EXPECT_EQ(fresh.gate.admit(m, c.from, loaded, fresh.now + c.later), c.verdict);
  }
}

TEST_F(Gate, LoadLingersForASecond) {
  const SourceAddress from = source(1, 1000);
  // One admit at full depth marks the gate loaded. At depth 0 it still asks for a cookie 900ms
  // later, but it processes again after 1001ms.
  EXPECT_EQ(gate.admit(initiation(), from, loaded, now), HandshakeGate::Verdict::sendCookie);
  EXPECT_EQ(gate.admit(initiation(), from, 0, now + 900ms), HandshakeGate::Verdict::sendCookie);
  EXPECT_EQ(gate.admit(initiation(), from, 0, now + 1001ms), HandshakeGate::Verdict::process);
}

TEST_F(Gate, CookieRepliesOnlyDecryptForTheMessageTheyAnswer) {
  const SourceAddress from = source(1, 1000);
  const Message first = initiation();
  const auto replyToFirst = gate.cookieReply(first, 77, from, now);
  // The result is thrown away on purpose: the sender now expects a reply to this newer message, so
  // the reply to `first` no longer decrypts.
  initiation();  // the sender has since sent another message
  EXPECT_FALSE(sender.consumeReply(replyToFirst, now));

  const Message latest = initiation();
  auto reply = gate.cookieReply(latest, 77, from, now);
  auto tampered = reply;
  // One flipped byte of the encrypted cookie fails to decrypt. The untouched reply is accepted
  // once, and after that it is refused.
  tampered[wire::cookieReply::encryptedCookie] ^= 1;
  EXPECT_FALSE(sender.consumeReply(tampered, now));
  EXPECT_TRUE(sender.consumeReply(reply, now));
  EXPECT_FALSE(sender.consumeReply(reply, now));  // used up
}

TEST_F(Gate, UnderLoadEachSourceIsHeldToASmallRate) {
  const SourceAddress from = source(1, 1000);
  fetchCookie(from);
  int processed = 0;
  // All 20 attempts come at the same instant and carry a valid cookie, so only the burst size of
  // them can be processed.
  for (int i = 0; i < 20; ++i) {
    if (gate.admit(initiation(), from, loaded, now) == HandshakeGate::Verdict::process) ++processed;
  }
  EXPECT_EQ(processed, RateLimiter::burst);
  // Tokens return at packetsPerSecond; another source is not affected.
  EXPECT_EQ(gate.admit(initiation(), from, loaded, now + 50ms), HandshakeGate::Verdict::process);
  EXPECT_EQ(gate.admit(initiation(), from, loaded, now + 50ms), HandshakeGate::Verdict::drop);
  const SourceAddress neighbour = source(2, 1000);
  Rig other;  // the neighbour's own cookie
  other.fetchCookie(neighbour);
  EXPECT_EQ(other.gate.admit(other.initiation(), neighbour, loaded, other.now), HandshakeGate::Verdict::process);
}

// The bucket is chosen by the first 64 bits. sameNet differs from a only in byte 15, so
// alternating a and sameNet drains one shared bucket. otherNet differs in byte 7, which lies
// inside the prefix, so it still has tokens after sameNet is refused.
TEST(RateLimiter, IPv6SourcesShareOneBucketPerSlash64) {
  RateLimiter limiter;
  const auto now = Clock::now();
  SourceAddress a;
  a.address = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1};
  SourceAddress sameNet = a;
  sameNet.address[15] = 9;
  SourceAddress otherNet = a;
  otherNet.address[7] = 2;
  for (int i = 0; i < RateLimiter::burst; ++i) ASSERT_TRUE(limiter.allow(i % 2 ? a : sameNet, now));
  EXPECT_FALSE(limiter.allow(sameNet, now));
  EXPECT_TRUE(limiter.allow(otherNet, now));
}

}  // namespace
}  // namespace vorn::wireguard
