/*
 * Tests `IpAddress` and `Prefix`: which texts parsing refuses, the canonical printed forms,
 * unmapping of IPv4-mapped addresses, masking of host bits, and `contains` rejecting a mapped
 * address, a zoned address and a default-constructed one.
 */
#include "base/ip.hpp"

#include <gtest/gtest.h>

namespace vorn {
namespace {

TEST(IpAddress, ParsesAndPrints) {
  struct Case {
    const char* text;
    const char* printed;  // nullptr: refused
  };
  // Refusals include a leading zero, a port, a prefix length, brackets and an empty zone; printing
  // lowercases hex digits and compresses runs of zeros.
  const Case cases[] = {
      {"10.0.0.2", "10.0.0.2"},
      {"10.0.0.256", nullptr},
      {"010.0.0.1", nullptr},
      {"10.0.1", nullptr},
      {"1.1.1.1:53", nullptr},
      {"10.0.0.2/24", nullptr},
      {"", nullptr},
      {"2001:DB8::1", "2001:db8::1"},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
      {"fe80::1%eth0", "fe80::1%eth0"},
      {"fe80::1%", nullptr},
      {"[::1]", nullptr},
      {"2001:db8:0:0:0:0:0:1", "2001:db8::1"},
  };
  for (const auto& c : cases) {
    auto a = IpAddress::parse(c.text);
    if (c.printed == nullptr) {
      EXPECT_FALSE(a) << c.text;
    } else {
      ASSERT_TRUE(a) << c.text;
      EXPECT_EQ(a->toString(), c.printed);
    }
  }
}

TEST(IpAddress, UnmapsIpv4MappedAndDropsItsZone) {
  auto mapped = IpAddress::parse("::ffff:10.0.0.5%eth0");
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->unmapped().toString(), "10.0.0.5");
  EXPECT_TRUE(mapped->unmapped().isV4());
  auto plain = IpAddress::parse("fe80::1%3");
  // An address that is not IPv4-mapped keeps its zone when unmapped, and `toHostString` puts IPv6
  // in brackets.
  EXPECT_EQ(plain->unmapped().toString(), "fe80::1%3");
  EXPECT_EQ(IpAddress::parse("2001:db8::1")->toHostString(), "[2001:db8::1]");
}

TEST(Prefix, ParsesMasksAndContains) {
  auto p = Prefix::parse("10.1.2.3/16");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->masked().toString(), "10.1.0.0/16");
  // With /121, the last 16-bit group keeps its top 9 bits, so ff masks to 80.
  EXPECT_EQ(Prefix::parse("2001:db8::ff/121")->masked().toString(), "2001:db8::80/121");
  // Refused: a missing, empty or out-of-range length, a zoned address and a length with a leading
  // zero.
  for (const char* bad : {"10.1.2.3", "10.0.0.0/33", "::/129", "10.0.0.0/-1", "10.0.0.0/", "fe80::%1/64", "10.0.0.0/08"})
    EXPECT_FALSE(Prefix::parse(bad)) << bad;

  auto all4 = Prefix::parse("0.0.0.0/0")->masked();
  EXPECT_TRUE(all4.contains(*IpAddress::parse("203.0.113.9")));
  EXPECT_FALSE(all4.contains(*IpAddress::parse("::ffff:203.0.113.9")));  // callers unmap first
  auto ten = Prefix::parse("10.0.0.0/8")->masked();
  EXPECT_TRUE(ten.contains(*IpAddress::parse("10.255.0.1")));
  EXPECT_FALSE(ten.contains(*IpAddress::parse("11.0.0.1")));
  auto link = Prefix::parse("fe80::/10")->masked();
  EXPECT_TRUE(link.contains(*IpAddress::parse("febf::1")));
  EXPECT_FALSE(link.contains(*IpAddress::parse("fe80::1%eth0")));
  EXPECT_FALSE(link.contains(IpAddress()));
}

}  // namespace
}  // namespace vorn
