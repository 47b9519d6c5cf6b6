/*
 * Tests isDomainName's acceptance of host names and parseReply's reading of DNS replies.
 * buildQuery makes a query; replyTo turns it into a reply by overwriting its flag bytes and
 * appending answer records after its question. parseReply is then given the expected record type
 * and id and either rejects the message or yields the rcode, the truncation bit and the addresses.
 * Labels are limited to 63 characters, and the whole name to 253 without a trailing dot.
 */
#include "netstack/dns_message.hpp"

#include <gtest/gtest.h>

namespace vorn::netstack {
namespace {

// The cases accept underscores, punycode and labels starting with a digit. They refuse empty
// labels (a lone trailing dot aside), hyphens at a label's ends, spaces, slashes and IP address
// texts.
TEST(DomainName, AcceptsHostNamesAndRefusesTheRest) {
  const struct {
    std::string name;
    bool valid;
  } cases[] = {
      {"example.com", true},
      {"example.com.", true},
      {"a", true},
      {"_service.example", true},
      {"xn--bcher-kva.example", true},
      {"a-b.c-d", true},
      {"3com.example", true},
      {std::string(63, 'a') + ".example", true},
      {std::string(64, 'a') + ".example", false},
      {"", false},
      {".", false},
      {"..", false},
      {"a..b", false},
      {".leading", false},
      {"-start.example", false},
      {"end-.example", false},
      {"sp ace.example", false},
      {"under/slash", false},
      {"1.2.3.4", false},
      {"::1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isDomainName(c.name), c.valid) << c.name;

  // "a" then ".a" gives lengths 1, 3, 5 … 253: 127 one-letter labels. A trailing dot is still
  // allowed, but one more "a" makes the text 254 characters, which is refused.
  std::string longest;
  while (longest.size() < 253) longest += longest.empty() ? "a" : ".a";
  EXPECT_TRUE(isDomainName(longest));
  EXPECT_TRUE(isDomainName(longest + "."));
  EXPECT_FALSE(isDomainName(longest + "a"));
}

// A reply to `query`: its question, then the given answer records.
std::vector<std::uint8_t> replyTo(std::vector<std::uint8_t> query, std::uint8_t flags2, std::uint8_t flags3,
                                  const std::vector<std::vector<std::uint8_t>>& answers) {
  // Bytes 2 and 3 are the header flags and byte 7 the answer count's low byte, so at most 255
  // answers fit.
  query[2] = flags2;
  query[3] = flags3;
  query[7] = static_cast<std::uint8_t>(answers.size());
  for (const auto& rdata : answers) {
    // Four bytes of rdata mean an A record (type 1); anything else is AAAA (28).
    const std::uint8_t type = rdata.size() == 4 ? 1 : 28;
    // The name is a pointer to offset 12, the question; class 1, TTL 60 and a one-byte rdata
    // length follow.
    std::vector<std::uint8_t> record{0xc0, 12, 0, type, 0, 1, 0, 0, 0, 60, 0, static_cast<std::uint8_t>(rdata.size())};
    record.insert(record.end(), rdata.begin(), rdata.end());
    query.insert(query.end(), record.begin(), record.end());
  }
  return query;
}

TEST(DnsMessage, ReadsAnswersAndTheHeaderBitsThatMatter) {
  // Both queries use id 0x1234, the id parseReply is told to expect.
  auto a = buildQuery("host.example.", RecordType::a, 0x1234);
  auto aaaa = buildQuery("host.example.", RecordType::aaaa, 0x1234);
  ASSERT_TRUE(a && aaaa);
  // Sixteen 0x20 bytes print as the repeated group 2020.
  const std::vector<std::uint8_t> v6(16, 0x20);
  const struct {
    const char* name;
    std::vector<std::uint8_t> message;
    RecordType type;
    bool ok;
    int rcode;
    bool truncated;
    std::vector<std::string> addresses;
  } cases[] = {
      {"two A records", replyTo(*a, 0x81, 0x80, {{192, 0, 2, 7}, {192, 0, 2, 8}}), RecordType::a, true, 0, false,
       {"192.0.2.7", "192.0.2.8"}},
      {"one AAAA record", replyTo(*aaaa, 0x81, 0x80, {v6}), RecordType::aaaa, true, 0, false,
       {"2020:2020:2020:2020:2020:2020:2020:2020"}},
      {"no records", replyTo(*a, 0x81, 0x80, {}), RecordType::a, true, 0, false, {}},
      {"name error", replyTo(*a, 0x81, 0x83, {}), RecordType::a, true, 3, false, {}},
      {"server failure", replyTo(*a, 0x81, 0x82, {}), RecordType::a, true, 2, false, {}},
      {"truncated", replyTo(*a, 0x83, 0x80, {}), RecordType::a, true, 0, true, {}},
      {"the query itself", *a, RecordType::a, false, 0, false, {}},
      {"another id", [&] { auto m = replyTo(*a, 0x81, 0x80, {}); m[1] ^= 1; return m; }(), RecordType::a, false, 0,
       false, {}},
      {"too short", {0x12, 0x34, 0x81}, RecordType::a, false, 0, false, {}},
  };
  // In the flags, 0x81 sets the reply bit, and 0x83 adds truncation. 0x80 has rcode 0, while 0x83
  // and 0x82 carry rcodes 3 and 2. The query itself lacks the reply bit, flipping byte 1 makes the
  // id 0x1235, and three bytes are short of a header.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = parseReply(c.message, c.type, 0x1234);
    // ASSERT returns from the whole test, so a wrong acceptance ends every later case too.
    ASSERT_EQ(reply.has_value(), c.ok);
    if (!reply) continue;
    EXPECT_EQ(reply->rcode, c.rcode);
    EXPECT_EQ(reply->truncated, c.truncated);
    std::vector<std::string> texts;
    for (const auto& address : reply->addresses) texts.push_back(address.toString());
    EXPECT_EQ(texts, c.addresses);
  }
}

}  // namespace
}  // namespace vorn::netstack
