/*
 * Checks what decodeConfig refuses: input that is not exactly one object or null, a value of the
 * wrong type for a known field, ill-formed JSON even inside unknown members, every truncated
 * prefix, and hostile inputs meant to exhaust stack or time. Further tests fix what the fault text
 * says: the first type fault names its key or peer, a syntax fault anywhere is reported instead of
 * a type fault, and no string from the document is ever quoted. The last test reads a document
 * padded to exactly one mebibyte and refuses the same document with one byte of junk.
 */
#include <gtest/gtest.h>

#include <string>

#include "relay/config.hpp"

namespace vorn::relay {
namespace {

// One mebibyte; the last test expects a document of exactly this many bytes to be accepted.
constexpr std::size_t inputLimit = 1024 * 1024;

// Only a label and a document: any refusal passes, provided its fault text is not empty.
struct Refused {
  const char* label;
  std::string document;
};

// Concatenates piece times times, e.g. repeated("[", 3) gives "[[[". Reserving first lets the
// 100000-fold hostile inputs grow without reallocating.
std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Grouped by the rule each row breaks. An integer field takes only a plain integer literal within
// signed 64 bits, so 1400.0 and 1e3 are refused though whole, and 9223372036854775808 is one past
// INT64_MAX; form feed is not counted as white space either.
std::vector<Refused> refusedDocuments() {
  return {
      // Not exactly one value.
      {"empty input", ""},
      {"white space only", " \t\r\n"},
      {"two documents", "{} {}"},
      {"two nulls", "null null"},
      {"junk after the value", R"({"name":"n"}x)"},
      {"comma after the value", "{},"},
      {"form feed is not white space", "{}\f"},
      // Not an object or null at the top.
      {"array at the top", "[]"},
      {"string at the top", R"("x")"},
      {"number at the top", "1"},
      {"boolean at the top", "true"},
      // Integers.
      {"fraction", R"({"mtu":1.5})"},
      {"whole number written with a fraction", R"({"mtu":1400.0})"},
      {"exponent", R"({"mtu":1e3})"},
      {"capital exponent", R"({"mtu":1E3})"},
      {"just above the range", R"({"mtu":9223372036854775808})"},
      {"just below the range", R"({"mtu":-9223372036854775809})"},
      {"far out of range", R"({"idleSeconds":123456789012345678901234567890})"},
      {"number in quotes", R"({"peers":[{"keepalive":"25"}]})"},
      {"boolean for an integer", R"({"mtu":true})"},
      {"array for an integer", R"({"mtu":[1]})"},
      // Strings.
      {"number for a string", R"({"password":5})"},
      {"array for a string", R"({"name":["n"]})"},
      {"object for a string", R"({"privateKey":{}})"},
      {"boolean for a string", R"({"peers":[{"endpoint":false}]})"},
      // Lists.
      {"string for a list", R"({"addresses":"10.0.0.1"})"},
      {"number in a string list", R"({"dns":["a",1]})"},
      {"nested array in a string list", R"({"peers":[{"allowedIPs":[["a"]]}]})"},
      {"object for a list", R"({"addresses":{}})"},
      {"object for the peers", R"({"peers":{"publicKey":"P"}})"},
      {"string as a peer", R"({"peers":["P"]})"},
      {"array as a peer", R"({"peers":[[]]})"},
      // Unknown members must still be well-formed.
      {"trailing comma in an unknown member", R"({"comment":[1,]})"},
      {"leading zero in an unknown member", R"({"comment":01})"},
      {"single quotes", R"({'comment':1})"},
      {"comment", R"({/* c */})"},
      {"bare word", R"({"comment":NaN})"},
      {"control character in a string", "{\"comment\":\"a\tb\"}"},
      {"bad escape", R"({"comment":"\x"})"},
      {"unterminated string", R"({"comment":"abc})"},
      {"missing value", R"({"comment":})"},
      {"missing colon", R"({"comment" 1})"},
      {"trailing comma in the object", R"({"name":"n",})"},
  };
}

// Which fault is reported is left to the tests below; here each row only has to fail with some
// text.
TEST(DecodeConfig, RefusesDocumentsThatBreakTheRules) {
  for (const auto& c : refusedDocuments()) {
    SCOPED_TRACE(c.label);
    const auto decoded = decodeConfig(c.document);
    ASSERT_FALSE(decoded);
    EXPECT_FALSE(decoded.error().text.empty());
  }
}

TEST(DecodeConfig, ReportsTheFirstTypeFault) {
  // Three type faults: name is a number, a peer's keepalive is a string, and mtu is a string. Only
  // the first, "name", must appear in the text.
  const auto decoded = decodeConfig(R"({"name":1,"peers":[{"keepalive":"25"}],"mtu":"x"})");
  ASSERT_FALSE(decoded);
  EXPECT_NE(decoded.error().text.find("\"name\""), std::string::npos) << decoded.error().text;
  // The fault sits in the second element of peers and must be reported as "peer 2", so peers are
  // counted from one.
  const auto inPeer = decodeConfig(R"({"peers":[{},{"keepalive":"25"}],"mtu":"x"})");
  ASSERT_FALSE(inPeer);
  EXPECT_NE(inPeer.error().text.find("peer 2"), std::string::npos) << inPeer.error().text;
}

TEST(DecodeConfig, PrefersASyntaxFaultOverAnEarlierTypeFault) {
  // Each pair holds the same syntax fault, once after a type fault and once alone; equal texts
  // show the earlier type fault does not displace it.
  const std::pair<std::string_view, std::string_view> cases[] = {
      // {with a type fault first, the same syntax fault alone}
      {R"({"mtu":"1400","name":"n")", R"({"mtu":1400,"name":"n")"},
      {R"({"password":1,"x":[1,]})", R"({"password":"p","x":[1,]})"},
      {R"({"peers":"x"} {})", R"({"peers":[]} {})"},
  };
  for (const auto& [typeFaultFirst, syntaxOnly] : cases) {
    const auto withBoth = decodeConfig(typeFaultFirst);
    const auto alone = decodeConfig(syntaxOnly);
    ASSERT_FALSE(withBoth);
    ASSERT_FALSE(alone);
    EXPECT_EQ(withBoth.error().text, alone.error().text) << typeFaultFirst;
  }
}

TEST(DecodeConfig, FaultsNeverQuoteStrings) {
  const std::string secret = "s3cret-Value-never-shown";
  // The secret stands as a value, inside a refused list, before trailing junk, in an unterminated
  // string, as a key, in a top-level array and as a preshared key; no fault text may contain it.
  const std::string documents[] = {
      R"({"password":")" + secret + R"(","mtu":"x"})",
      R"({"password":")" + secret + R"(","mtu":1.5})",
      R"({"password":")" + secret + R"(","dns":[")" + secret + R"(",2]})",
      R"({"password":")" + secret + R"("})" + secret,
      R"({"password":")" + secret + R"(")",
      R"({")" + secret + R"(":)",
      R"([")" + secret + R"("])",
      R"({"peers":[{"presharedKey":")" + secret + R"(","keepalive":"25"}]})",
  };
  for (const auto& document : documents) {
    const auto decoded = decodeConfig(document);
    ASSERT_FALSE(decoded);
    EXPECT_TRUE(decoded.error().text.find(secret) == std::string::npos);
  }
}

TEST(DecodeConfig, EveryTruncationOfATypicalDocumentIsRefused) {
  const std::string document =
      R"({"name":"n","privateKey":"k","addresses":["10.8.0.2/32"],"dns":["10.8.0.1"],"mtu":1420,)"
      R"("peers":[{"publicKey":"p","endpoint":"h:1","allowedIPs":["0.0.0.0/0"],"keepalive":25}],)"
      R"("password":"abcdefghijklmnop","idleSeconds":60,"comment":[true,null,-1.5e3,"\u00e9"]})";
  // The full document must be accepted first, or refusing its prefixes would prove nothing.
  ASSERT_TRUE(decodeConfig(document));
  // Every prefix from zero bytes to one byte short is refused: the top-level object closes only at
  // the last byte, so no shorter prefix is a whole value.
  for (std::size_t length = 0; length < document.size(); ++length) {
    EXPECT_FALSE(decodeConfig(std::string_view(document).substr(0, length))) << "prefix of " << length << " bytes";
  }
}

TEST(DecodeConfig, SurvivesHostileDocuments) {
  struct Hostile {
    const char* label;
    std::string document;
    bool accepted;
  };
  // Two hundred thousand nines, far past any 64-bit integer.
  const std::string bigNumber = repeated("9", 200000);
  // Nesting 100000 deep is refused even when balanced and even inside an unknown member, while the
  // huge number is accepted only where no field has to read it.
  const Hostile cases[] = {
      {"100000 nested arrays", repeated("[", 100000), false},
      {"100000 nested arrays, closed", repeated("[", 100000) + repeated("]", 100000), false},
      {"100000 nested objects", repeated("{\"a\":", 100000), false},
      {"deep nesting in an unknown member", "{\"x\":" + repeated("[", 100000) + repeated("]", 100000) + "}", false},
      {"huge integer for a field", "{\"mtu\":" + bigNumber + "}", false},
      {"huge integer in an unknown member", "{\"x\":" + bigNumber + "}", true},
      {"huge fraction in an unknown member", "{\"x\":0." + bigNumber + "}", true},
      {"many lone surrogates", "{\"name\":\"" + repeated("\\udc00", 100000) + "\"}", true},
      {"invalid UTF-8 everywhere", "{\"\xFF\xFE\":\"\xC3\",\"name\":\"" + repeated("\x80\xF4\x90", 100000) + "\"}", true},
      {"truncated escape at the end", "{\"name\":\"\\u12", false},
      {"lone backslash at the end", "{\"name\":\"\\", false},
      {"NUL bytes", std::string("{\"name\":\0\"n\"}", 13), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Only the outcome is compared; each case must also finish without crashing.
    EXPECT_EQ(decodeConfig(c.document).has_value(), c.accepted);
  }
}

TEST(DecodeConfig, ReadsAWholeMebibyteDocument) {
  const std::string value = R"({"name":"n","password":"abcdefghijklmnop"})";
  // Exactly inputLimit bytes: the object followed by spaces, which count as trailing white space.
  std::string padded = value + std::string(inputLimit - value.size(), ' ');
  const auto decoded = decodeConfig(padded);
  ASSERT_TRUE(decoded) << decoded.error().text;
  EXPECT_EQ(decoded->Name, "n");

  // Same length, but the last byte becomes junk after the value, so the padding must be read to
  // its end.
  padded.back() = 'x';
  EXPECT_FALSE(decodeConfig(padded));

  std::string allowed = R"({"peers":[{"allowedIPs":[)";
  // Adds a comma before every element but the first until within 64 bytes of the limit, leaving
  // room for the closing "]}]}"; count ends as the number of elements the decoded list must hold.
  std::size_t count = 0;
  while (allowed.size() < inputLimit - 64) allowed += (count++ == 0 ? "" : ",") + std::string(R"("10.0.0.0/8")");
  allowed += "]}]}";
  const auto big = decodeConfig(allowed);
  ASSERT_TRUE(big) << big.error().text;
  ASSERT_EQ(big->Peers.size(), 1u);
  EXPECT_EQ(big->Peers[0].AllowedIPs.size(), count);
}

}  // namespace
}  // namespace vorn::relay
