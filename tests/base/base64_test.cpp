/*
 * Tests the base64 helpers: padded encoding, the length `encodedSize` predicts, appending into
 * reserved capacity without reallocating, and a strict decoder that still skips CR and LF.
 */
#include "base/base64.hpp"

#include <gtest/gtest.h>

namespace vorn {
namespace {

TEST(Base64, EncodesWithPadding) {
  EXPECT_EQ(base64::encode(""), "");
  EXPECT_EQ(base64::encode("f"), "Zg==");
  EXPECT_EQ(base64::encode("fo"), "Zm8=");
  EXPECT_EQ(base64::encode("foo"), "Zm9v");
  EXPECT_EQ(base64::encode("vorn:pass"), "dm9ybjpwYXNz");
}

TEST(Base64, EncodesOntoTheEndOfAReservedText) {
  // Each pair is an input byte count and its encoded length: four characters per started group of
  // three bytes, so 4 bytes give 8 and 32 give 44.
  const std::size_t sizes[][2] = {{0, 0}, {1, 4}, {2, 4}, {3, 4}, {4, 8}, {32, 44}};
  for (const auto& [bytes, encoded] : sizes) EXPECT_EQ(base64::encodedSize(bytes), encoded) << bytes;
  std::string out = "Basic ";
  out.reserve(out.size() + base64::encodedSize(9));
  const char* before = out.data();
  base64::encodeTo(out, "vorn:pass");
  EXPECT_EQ(out, "Basic dm9ybjpwYXNz");
  EXPECT_EQ(out.data(), before);  // it never moved, so no copy was left behind
}

TEST(Base64, DecodesStrictlyButSkipsLineBreaks) {
  struct Case {
    const char* text;
    const char* decoded;  // nullptr: refused
  };
  // The refused texts cover missing or short padding, too many '=', data after padding, a trailing
  // space and a character outside the alphabet.
  const Case cases[] = {
      {"Zm9v", "foo"},       {"Zm8=", "fo"},     {"Zg==", "f"},   {"Zm\r\n9v", "foo"},
      {"Zm8", nullptr},      {"Zg=", nullptr},   {"Z===", nullptr}, {"Zg==Zg==", nullptr},
      {"Zm9v ", nullptr},    {"Zm-v", nullptr},  {"Zh==", "f"},   // non-zero unused bits are accepted
      {"Zg=a", nullptr},
  };
  for (const auto& c : cases) {
    auto d = base64::decode(c.text);
    if (c.decoded == nullptr) {
      EXPECT_FALSE(d) << c.text;
    } else {
      ASSERT_TRUE(d) << c.text;
      EXPECT_EQ(std::string(d->begin(), d->end()), c.decoded);
    }
  }
}

}  // namespace
}  // namespace vorn
