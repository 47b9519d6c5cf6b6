// The protocol's timer decisions at the standard values.
#include "wireguard/session_rules.hpp"

#include <gtest/gtest.h>

namespace vorn::wireguard::rules {
namespace {

using namespace std::chrono_literals;

// Default-constructed Timing, that is, the standard values.
const Timing standard{};
// 2^60 messages, the send-side rekey threshold the cases probe.
constexpr std::uint64_t rekeyMessages = std::uint64_t{1} << 60;

TEST(SessionRules, StandardValues) {
  EXPECT_EQ(standard.maxHandshakeAttempts(), 18);  // 90 s of retries every 5 s
  EXPECT_EQ(standard.keyLifetime(), 540s);
}

TEST(SessionRules, SendingStopsAtTheRejectLimits) {
  struct Case {
    std::uint64_t counter;
    Duration age;
    bool usable;
  };
  // Sending stops at 180 s of key age, or once the counter reaches rejectAfterMessages. The limit
  // itself is refused, and one below it is allowed.
  const Case cases[] = {
      {0, 0s, true},
      {0, 179s, true},
      {0, 180s, false},
      {standard.rejectAfterMessages - 1, 1s, true},
      {standard.rejectAfterMessages, 1s, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(canSend(c.counter, c.age, standard), c.usable) << c.counter << " " << c.age.count();
  }
  EXPECT_TRUE(canReceive(179s, standard));
  // Receiving has the same 180 s age limit.
  EXPECT_FALSE(canReceive(180s, standard));
}

TEST(SessionRules, OnlyTheInitiatorRekeysWhenSending) {
  struct Case {
    const char* name;
    bool initiator;
    std::uint64_t counter;
    Duration age;
    bool due;
  };
  // For the initiator, a rekey is due at 120 s of age or once the counter exceeds 2^60. Exactly
  // 2^60 is not yet due, and the responder is never due.
  const Case cases[] = {
      {"fresh", true, 10, 1s, false},
      {"just under two minutes", true, 10, 119s, false},
      {"two minutes old", true, 10, 120s, true},
      {"two minutes old, responder", false, 10, 120s, false},
      {"message limit", true, rekeyMessages + 1, 1s, true},
      {"at the message limit", true, rekeyMessages, 1s, false},
      {"message limit, responder", false, rekeyMessages + 1, 1s, false},
  };
  for (const Case& c : cases) EXPECT_EQ(rekeyDueOnSend(c.initiator, c.counter, c.age, standard), c.due) << c.name;
}

TEST(SessionRules, LastMinuteHandshakeOnReceiveOnce) {
  struct Case {
    const char* name;
    bool initiator;
    bool tried;
    Duration age;
    bool due;
  };
  // 180 s reject - 10 s keepalive - 5 s rekey timeout.
  const Case cases[] = {
      {"before", true, false, 164s, false},
      {"at 165 s", true, false, 165s, true},
      {"already tried", true, true, 170s, false},
      {"responder", false, false, 170s, false},
  };
  // Due only for the initiator, from 165 s, and only if it has not tried already.
  for (const Case& c : cases) EXPECT_EQ(rekeyDueOnReceive(c.initiator, c.tried, c.age, standard), c.due) << c.name;
}

TEST(SessionRules, HandshakeRetries) {
  // A first initiation is allowed at once. A retry must wait the full 5 s, so 4999 ms is too
  // early.
  EXPECT_TRUE(initiationAllowed(false, 0s, standard));
  EXPECT_FALSE(initiationAllowed(true, 4999ms, standard));
  EXPECT_TRUE(initiationAllowed(true, 5s, standard));
  // 18 attempts are allowed and a 19th means the retries are exhausted.
  EXPECT_FALSE(retriesExhausted(18, standard));
  EXPECT_TRUE(retriesExhausted(19, standard));
  // The 5 s rekey timeout plus the given 333 ms.
  EXPECT_EQ(retryDelay(333ms, standard), 5333ms);
  // With zero extra delay this gives 15 s, the 10 s keepalive plus the 5 s rekey timeout.
  EXPECT_EQ(unansweredDataLimit(0ms, standard), 15s);
}

}  // namespace
}  // namespace vorn::wireguard::rules
