// Reading the latest handshake from the engine's dump, and the route test.
#include "relay/tunnel.hpp"

#include <gtest/gtest.h>

namespace vorn::relay {
namespace {

TEST(LatestHandshake, TakesTheLatestWholeSecond) {
  struct Case {
    std::string dump;
    std::optional<std::int64_t> latest;
  };
  const std::string longLine(70000, 'x');
  const Case cases[] = {
      {"", std::nullopt},
      {"public_key=ab\nlast_handshake_time_sec=0\nlast_handshake_time_nsec=5\n", std::nullopt},
      {"last_handshake_time_sec=1700000000\nlast_handshake_time_sec=1700000100\nlast_handshake_time_sec=0\n",
       1700000100},
      {"last_handshake_time_sec=1700000100\r\nlast_handshake_time_sec=1700000000", 1700000100},
      {"last_handshake_time_sec=12x\nlast_handshake_time_sec= 5\nLAST_HANDSHAKE_TIME_SEC=9\nlast_handshake_time_sec=+7\n", 7},
      {"last_handshake_time_nsec=999\nlast_handshake_time_sec=42=1\n", std::nullopt},
      {"last_handshake_time_sec=5\n" + longLine + "\nlast_handshake_time_sec=99\n", 5},
  };
  for (const auto& c : cases) EXPECT_EQ(latestHandshake(c.dump), c.latest) << c.dump.substr(0, 80);
}

TEST(Tunnel, InTunnelAndHasDns) {
  auto prefixes = [](std::initializer_list<const char*> texts) {
    std::vector<Prefix> out;
    for (const char* t : texts) out.push_back(Prefix::parse(t)->masked());
    return out;
  };
  Tunnel v4(nullptr, nullptr, nullptr, prefixes({"10.0.0.0/8", "10.0.0.0/8"}), {});
  EXPECT_TRUE(v4.InTunnel(*IpAddress::parse("::ffff:10.0.0.5")));
  EXPECT_TRUE(v4.InTunnel(*IpAddress::parse("10.0.0.5")));
  EXPECT_FALSE(v4.InTunnel(*IpAddress::parse("11.0.0.5")));
  EXPECT_FALSE(v4.HasDNS());

  Tunnel v6(nullptr, nullptr, nullptr, prefixes({"fe80::/10", "2001:db8::/32"}), {*IpAddress::parse("10.0.0.53")});
  EXPECT_FALSE(v6.InTunnel(*IpAddress::parse("10.0.0.5")));
  EXPECT_FALSE(v6.InTunnel(*IpAddress::parse("fe80::1%lo")));
  EXPECT_TRUE(v6.InTunnel(*IpAddress::parse("fe80::1")));
  EXPECT_TRUE(v6.HasDNS());

  Tunnel all(nullptr, nullptr, nullptr, prefixes({"0.0.0.0/0"}), {});
  EXPECT_TRUE(all.InTunnel(*IpAddress::parse("203.0.113.1")));
  EXPECT_TRUE(all.InTunnel(*IpAddress::parse("::ffff:203.0.113.1")));
  EXPECT_FALSE(all.InTunnel(*IpAddress::parse("2001:db8::1")));

  Tunnel none(nullptr, nullptr, nullptr, {}, {});
  EXPECT_FALSE(none.InTunnel(*IpAddress::parse("10.0.0.5")));
  EXPECT_EQ(none.Handshake(), std::nullopt);
  none.Close();
  none.Close();
}

}  // namespace
}  // namespace vorn::relay
