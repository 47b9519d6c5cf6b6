// The proxy credential check: only the exact header value of the right
// password passes, whatever else a client sends.
#include "relay/credential.hpp"
#include "support/raw_http.hpp"

#include <gtest/gtest.h>

namespace vorn::relay {
namespace {

using testing::basicCredential;

// Each case differs from the right header value in one way: a same-length or off-by-one password,
// an empty one, a user name differing only in case, bad base64, a cut or padded value, or an
// unencoded pair.
TEST(Credential, OnlyTheExactValueOfTheRightPasswordPasses) {
  // The colon makes the decoded user:password pair hold two colons.
  const std::string password = "k9:Vq2-x7Lw0pZr4sTu8";  // a colon inside, as passwords may have
  const Credential credential(password);
  const std::string right = basicCredential("vorn", password);
  struct Case {
    const char* what;
    std::string value;
    bool passes;
  };
  // "Basic !" is seven characters, so the invalid-base64 case keeps the value's length with '!' in
  // place of its seventh character.
  const Case cases[] = {
      {"right password", right, true},
      {"wrong password of the same length", basicCredential("vorn", "k9:Vq2-x7Lw0pZr4sTu9"), false},
      {"a prefix of the password", basicCredential("vorn", password.substr(0, password.size() - 1)), false},
      {"the password and one more character", basicCredential("vorn", password + "0"), false},
      {"empty password", basicCredential("vorn", ""), false},
      {"empty value", "", false},
      {"other user", basicCredential("Vorn", password), false},
      {"invalid base64", "Basic !" + right.substr(7), false},
      {"the value cut short", right.substr(0, right.size() - 1), false},
      {"the value and a space", right + " ", false},
      {"the pair not encoded", "Basic vorn:" + password, false},
  };
  for (const auto& c : cases) EXPECT_EQ(credential.matches(c.value), c.passes) << c.what;
}

TEST(Credential, CopiesAndSeparateInstancesAgree) {
  const std::string password = "0123456789abcdefghij";
  const Credential first(password);
  const Credential copy = first;
  const Credential second(password);
  // A copy and a second instance from the same password each accept it and reject it with one
  // character more.
  for (const Credential* c : {&first, &copy, &second}) {
    EXPECT_TRUE(c->matches(basicCredential("vorn", password)));
    EXPECT_FALSE(c->matches(basicCredential("vorn", password + "x")));
  }
}

}  // namespace
}  // namespace vorn::relay
