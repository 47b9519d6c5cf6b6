// The document builder writes what the launching tests wrote by hand, field
// for field and in the same order.
#include "support/relay_document.hpp"

#include <gtest/gtest.h>

namespace vorn::testing {
namespace {

// Both cases compare whole strings, so field order, separators and the presence of each optional
// field are all checked at once.
TEST(RelayDocument, WritesFieldsInOrderAndOptionalOnesOnlyWhenSet) {
  const RelayPeer plain{.publicKey = "P=", .endpoint = "127.0.0.1:51820", .allowedIPs = {"10.7.0.0/24", "fd00::/64"}};
  // A copy of plain, so the two peers of the second case differ only in presharedKey, showing it
  // is written per peer.
  RelayPeer withPsk = plain;
  withPsk.presharedKey = "S=";
  struct Case {
    const char* what;
    RelayDocument document;
    std::string text;
  };
  // The first case leaves both optional fields unset; the second sets idleSeconds to zero, proving
  // a set zero is written, and omits addresses and dns, which still appear as [].
  const Case cases[] = {
      {"no idle limit, one dns server",
       {.name = "a", .privateKey = "K=", .addresses = {"10.7.0.2/24"}, .dns = {"10.7.0.1"}, .peers = {plain},
        .password = "pw"},
       R"({"name":"a","privateKey":"K=","addresses":["10.7.0.2/24"],"dns":["10.7.0.1"],"peers":[{"publicKey":"P=",)"
       R"("endpoint":"127.0.0.1:51820","allowedIPs":["10.7.0.0/24","fd00::/64"]}],"password":"pw"})"},
      {"preshared key, idle limit, no dns, two peers",
       {.name = "b", .privateKey = "K=", .peers = {withPsk, plain}, .password = "pw", .idleSeconds = 0},
       R"({"name":"b","privateKey":"K=","addresses":[],"dns":[],"peers":[{"publicKey":"P=","endpoint":"127.0.0.1:51820",)"
       R"("allowedIPs":["10.7.0.0/24","fd00::/64"],"presharedKey":"S="},{"publicKey":"P=","endpoint":"127.0.0.1:51820",)"
       R"("allowedIPs":["10.7.0.0/24","fd00::/64"]}],"password":"pw","idleSeconds":0})"},
  };
  for (const Case& c : cases) {
    // Labels any failed expectation with the case's description.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.document.text(), c.text);
  }
}

}  // namespace
}  // namespace vorn::testing
