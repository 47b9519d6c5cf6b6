#include "base/error.hpp"

#include <gtest/gtest.h>

namespace vorn {
namespace {

// Callers decide by kind, so a wrapper must keep the kind of what it wraps
// while its text grows.
TEST(Error, WrappingKeepsTheKindAndPrefixesTheText) {
  const Error root = fail(ErrorKind::NoAnswer, "no answer").error();
  const Error once = fail("lookup example.com", root).error();
  const Error twice = fail("dial example.com:443", once).error();
  EXPECT_EQ(twice.text, "dial example.com:443: lookup example.com: no answer");
  EXPECT_EQ(twice.kind, ErrorKind::NoAnswer);
  EXPECT_EQ(fail("plain").error().kind, ErrorKind::Other);
}

}  // namespace
}  // namespace vorn
