// The route test, and the handshake time of a tunnel without an engine.
#include "relay/tunnel.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

namespace vorn::relay {
namespace {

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
  boost::asio::io_context io;
  std::optional<std::optional<std::int64_t>> handshake;
  boost::asio::co_spawn(io, none.Handshake(), [&](std::exception_ptr, std::optional<std::int64_t> h) { handshake = h; });
  io.run();
  ASSERT_TRUE(handshake);
  EXPECT_EQ(*handshake, std::nullopt);
  none.Close();
  none.Close();
}

}  // namespace
}  // namespace vorn::relay
