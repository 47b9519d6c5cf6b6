// The configuration checks in their fixed order with their exact messages,
// and the engine configuration text they build.
#include "base/base64.hpp"
#include "relay/endpoint.hpp"
#include "relay/host_port.hpp"
#include "relay/tunnel_plan.hpp"
#include "support/engine_config.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace vorn::relay {
namespace {

using testing::EngineConfigText;

// Builds a key of the shape the checks accept: 32 bytes all equal to `fill`, base64 encoded into
// 44 characters ending in one '=' pad, which is why the "43 characters without pad" case only has
// to pop the last character.
std::string keyOf(unsigned char fill) { return base64::encode(std::string(32, static_cast<char>(fill))); }
// Gives the same 32-byte key as lowercase hex, the form the engine configuration text carries: the
// high nibble picks the first digit and the low nibble the second, so `fill` 1 gives "01" repeated
// 32 times, 64 characters.
std::string hexOf(unsigned char fill) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string one{digits[fill >> 4], digits[fill & 15]};
  std::string out;
  for (int i = 0; i < 32; ++i) out += one;
  return out;
}

// Fields in aggregate order are public key, preshared key (empty here), endpoint, allowed IPs and
// keepalive; the public key uses fill 2 so that it differs from the private key's fill 1 in the
// expected text.
Peer goodPeer() { return Peer{keyOf(2), "", "127.0.0.1:51820", {"10.0.0.0/24"}, 0}; }

// Passes every check, so each case below can change one or two fields and only the check under
// test can fail.
Config goodConfig() {
  Config c;
  c.PrivateKey = keyOf(1);
  c.Addresses = {"10.0.0.2/24"};
  c.Peers = {goodPeer()};
  c.Password = "0123456789abcdef";
  return c;
}

TEST(TunnelPlan, ChecksInOrderWithExactMessages) {
  struct Case {
    const char* what;
    std::function<void(Config&)> change;
    std::string message;
  };
  // A case that breaks two fields shows which check runs first: no peers is reported before a bad
  // private key, and a bad private key before missing addresses. Peer faults are numbered from 1
  // in the message, and endpoint form faults quote the endpoint exactly as written, spaces
  // included.
  const Case cases[] = {
      {"no peers beats a bad key", [](Config& c) { c.Peers.clear(); c.PrivateKey = "x"; }, "相手（[Peer]）がありません"},
      {"bad private key beats empty addresses", [](Config& c) { c.PrivateKey = "x"; c.Addresses.clear(); },
       "PrivateKey が WireGuard の鍵の形ではありません"},
      {"43 characters without pad", [](Config& c) { c.PrivateKey.pop_back(); },
       "PrivateKey が WireGuard の鍵の形ではありません"},
      {"31 bytes", [](Config& c) { c.PrivateKey = base64::encode(std::string(31, 'a')); },
       "PrivateKey が WireGuard の鍵の形ではありません"},
      {"33 bytes", [](Config& c) { c.PrivateKey = base64::encode(std::string(33, 'a')); },
       "PrivateKey が WireGuard の鍵の形ではありません"},
      {"address quoted as written", [](Config& c) { c.Addresses = {" 10.0.0.256 "}; }, "Address（ 10.0.0.256 ）を読めません"},
      {"no address", [](Config& c) { c.Addresses.clear(); }, "Address がありません"},
      {"dns with port", [](Config& c) { c.DNS = {"1.1.1.1:53"}; }, "DNS（1.1.1.1:53）を読めません"},
      {"dns with prefix", [](Config& c) { c.DNS = {"10.0.0.1/32"}; }, "DNS（10.0.0.1/32）を読めません"},
      {"second peer's public key", [](Config& c) { c.Peers.push_back(goodPeer()); c.Peers[1].PublicKey = "bad"; },
       "相手 2 の PublicKey が WireGuard の鍵の形ではありません"},
      {"preshared key of spaces", [](Config& c) { c.Peers[0].PresharedKey = "   "; },
       "相手 1 の PresharedKey が WireGuard の鍵の形ではありません"},
      {"empty endpoint", [](Config& c) { c.Peers[0].Endpoint = ""; }, "相手 1 の Endpoint がありません"},
      {"endpoint of spaces", [](Config& c) { c.Peers[0].Endpoint = "  "; }, "相手の入口（  ）は「名前か IP:ポート」の形です"},
      {"endpoint without port", [](Config& c) { c.Peers[0].Endpoint = "192.0.2.1"; },
       "相手の入口（192.0.2.1）は「名前か IP:ポート」の形です"},
      {"endpoint without host", [](Config& c) { c.Peers[0].Endpoint = ":820"; }, "相手の入口（:820）は「名前か IP:ポート」の形です"},
      {"endpoint port 0", [](Config& c) { c.Peers[0].Endpoint = "192.0.2.1:0"; }, "相手の入口（192.0.2.1:0）を引けません"},
      {"bracketed endpoint with a second port", [](Config& c) { c.Peers[0].Endpoint = "[::1]:51820:1"; },
       "相手の入口（[::1]:51820:1）は「名前か IP:ポート」の形です"},
      {"text between bracket and port", [](Config& c) { c.Peers[0].Endpoint = "[::1]x:51820"; },
       "相手の入口（[::1]x:51820）は「名前か IP:ポート」の形です"},
      {"bracketed endpoint without port", [](Config& c) { c.Peers[0].Endpoint = "[::1]"; },
       "相手の入口（[::1]）は「名前か IP:ポート」の形です"},
      {"unbracketed IPv6 with port", [](Config& c) { c.Peers[0].Endpoint = "::1:51820"; },
       "相手の入口（::1:51820）は「名前か IP:ポート」の形です"},
      {"host with two ports", [](Config& c) { c.Peers[0].Endpoint = "127.0.0.1:51820:51820"; },
       "相手の入口（127.0.0.1:51820:51820）は「名前か IP:ポート」の形です"},
      {"stray closing bracket", [](Config& c) { c.Peers[0].Endpoint = "a]:51820"; },
       "相手の入口（a]:51820）は「名前か IP:ポート」の形です"},
      {"empty brackets", [](Config& c) { c.Peers[0].Endpoint = "[]:51820"; },
       "相手の入口（[]:51820）は「名前か IP:ポート」の形です"},
      {"allowed ip without length", [](Config& c) { c.Peers[0].AllowedIPs = {"10.1.2.3"}; },
       "相手 1 の AllowedIPs（10.1.2.3）を読めません"},
      {"allowed ip with zone", [](Config& c) { c.Peers[0].AllowedIPs = {"fe80::%1/64"}; },
       "相手 1 の AllowedIPs（fe80::%1/64）を読めません"},
  };
  // Each case starts from a fresh good configuration, so changes never carry over from one case to
  // the next.
  for (const auto& c : cases) {
    Config config = goodConfig();
    c.change(config);
    auto plan = planTunnel(config);
    ASSERT_FALSE(plan) << c.what;
    EXPECT_EQ(plan.error().text, c.message) << c.what;
  }
}

TEST(TunnelPlan, UnresolvableEndpointWrapsTheResolverError) {
  Config config = goodConfig();
  config.Peers[0].Endpoint = "127.0.0.1:no-such-service-name";
  auto plan = planTunnel(config);
  ASSERT_FALSE(plan);
  // The resolver's own error text follows ": ", so only the prefix is compared.
  EXPECT_TRUE(plan.error().text.starts_with("相手の入口（127.0.0.1:no-such-service-name）を引けません: ")) << plan.error().text;
  // The split leaves the port to the resolver, which refuses these.
  for (const char* endpoint : {"127.0.0.1:70000", "[::1]:65536", "[::1]:", "127.0.0.1:-1"}) {
    config.Peers[0].Endpoint = endpoint;
    auto refused = planTunnel(config);
    ASSERT_FALSE(refused) << endpoint;
    EXPECT_TRUE(refused.error().text.starts_with("相手の入口（" + std::string(endpoint) + "）を引けません: "))
        << refused.error().text;
  }
}

TEST(TunnelPlan, BuildsTheEngineConfigurationText) {
  Config config = goodConfig();
  config.Addresses = {" 10.0.0.2/24 ", "fd00:1::2"};
  config.DNS = {" 10.0.0.53"};
  // This peer brings surrounding spaces, an IPv4-mapped endpoint, prefixes with host bits set, a
  // duplicate prefix and a keepalive of 65536.
  Peer second{keyOf(3), keyOf(4), " [::ffff:192.0.2.1]:820 ", {"10.1.2.3/16", " 2001:db8::1/32", "10.1.0.0/16"}, 65536};
  // A negative keepalive shows up as keepalive 25 in the expected text below.
  config.Peers[0].Keepalive = -4;
  // With no allowed IPs, the first peer gets no allowed-IP lines at all.
  config.Peers[0].AllowedIPs.clear();
  config.Peers.push_back(second);
  // A key with a line break in the middle is still a key.
  config.PrivateKey.insert(20, "\r\n");

  auto plan = planTunnel(config);
  ASSERT_TRUE(plan) << plan.error().text;
  EXPECT_EQ(plan->engineConfig, EngineConfigText()
                                    .privateKey(hexOf(1))
                                    .peer(hexOf(2))
                                    .endpoint("127.0.0.1:51820")
                                    .keepalive(25)
                                    .peer(hexOf(3))
                                    .presharedKey(hexOf(4))
                                    .endpoint("192.0.2.1:820")
                                    .keepalive(65536)
                                    .allowedIp("10.1.0.0/16")
                                    .allowedIp("2001:db8::/32")
                                    .allowedIp("10.1.0.0/16")
                                    .text());
  // Local addresses are trimmed and lose their prefix length, and "fd00:1::2", written without a
  // length, is accepted as it stands.
  ASSERT_EQ(plan->localAddresses.size(), 2u);
  EXPECT_EQ(plan->localAddresses[0].toString(), "10.0.0.2");
  EXPECT_EQ(plan->localAddresses[1].toString(), "fd00:1::2");
  ASSERT_EQ(plan->dnsServers.size(), 1u);
  // No MTU was set, so the plan uses 1420.
  EXPECT_EQ(plan->mtu, 1420);
  // Only the second peer has prefixes, so there are three, duplicate included; the one at index 1
  // is the masked IPv6 prefix.
  ASSERT_EQ(plan->allowed.size(), 3u);
  EXPECT_EQ(plan->allowed[1].toString(), "2001:db8::/32");
}

TEST(TunnelPlan, MtuBelowOneMeansDefault) {
  // Values below 1 become 1420, as 0 and -5 show, while 1280 and 9000 are kept as given.
  for (auto [given, used] : {std::pair<std::int64_t, int>{0, 1420}, {-5, 1420}, {1280, 1280}, {9000, 9000}}) {
    Config config = goodConfig();
    config.MTU = given;
    EXPECT_EQ(planTunnel(config)->mtu, used) << given;
  }
}

TEST(ResolveEndpoint, NumericFormsAndNames) {
  struct Case {
    const char* endpoint;
    const char* resolved;
  };
  // Resolution lowercases and compresses IPv6, unwraps IPv4-mapped addresses and drops the zone.
  // It also turns service names into numbers, so "domain" becomes 53, and resolves "localhost" to
  // 127.0.0.1.
  const Case cases[] = {
      {"[2001:db8::1]:820", "[2001:db8::1]:820"},
      {"[2001:DB8:0::1]:820", "[2001:db8::1]:820"},
      {"[::ffff:192.0.2.1]:820", "192.0.2.1:820"},
      {"[fe80::1%lo]:820", "[fe80::1]:820"},
      {"[::1]:51820", "[::1]:51820"},
      {" 127.0.0.1:65535 ", "127.0.0.1:65535"},
      {"127.0.0.1:domain", "127.0.0.1:53"},
      {"localhost:51820", "127.0.0.1:51820"},
  };
  for (const auto& c : cases) {
    auto r = resolveEndpoint(c.endpoint);
    ASSERT_TRUE(r) << c.endpoint << ": " << r.error().text;
    EXPECT_EQ(*r, c.resolved) << c.endpoint;
  }
}

TEST(SplitHostPort, FormsAndFaults) {
  struct Case {
    const char* address;
    const char* host;  // null: refused with `fault`
    const char* port;
    const char* fault;
  };
  // Host and port may each be empty, and the port is not range-checked here. Brackets are stripped
  // from the host but its zone is kept. A refusal reads "address <input>: <fault>".
  const Case cases[] = {
      {"[::1]:443", "::1", "443", nullptr},
      {"example.com:https", "example.com", "https", nullptr},
      {":443", "", "443", nullptr},
      {"[::1]:", "::1", "", nullptr},
      {"[fe80::1%eth0]:80", "fe80::1%eth0", "80", nullptr},
      {"example.com", nullptr, nullptr, "missing port in address"},
      {"", nullptr, nullptr, "missing port in address"},
      {"::1:443", nullptr, nullptr, "too many colons in address"},
      {"host:80:81", nullptr, nullptr, "too many colons in address"},
      {"[::1]:80:81", nullptr, nullptr, "too many colons in address"},
      {"[::1]", nullptr, nullptr, "missing port in address"},
      {"[::1]x:443", nullptr, nullptr, "missing port in address"},
      {"[::1]]:443", nullptr, nullptr, "missing port in address"},
      {"[::1:443", nullptr, nullptr, "missing ']' in address"},
      {"a]:443", nullptr, nullptr, "unexpected ']' in address"},
      {"a[b:443", nullptr, nullptr, "unexpected '[' in address"},
      {"[a[b]:443", nullptr, nullptr, "unexpected '[' in address"},
      {"[::1]:4]3", nullptr, nullptr, "unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    auto split = splitHostPort(c.address);
    // A null host marks a case that must be refused with exactly that text.
    if (c.host == nullptr) {
      ASSERT_FALSE(split) << c.address;
      EXPECT_EQ(split.error().text, std::string("address ") + c.address + ": " + c.fault);
      continue;
    }
    ASSERT_TRUE(split) << c.address << ": " << split.error().text;
    EXPECT_EQ(split->first, c.host) << c.address;
    EXPECT_EQ(split->second, c.port) << c.address;
  }
}

TEST(ServicePort, NumbersAndNamesForEitherProtocol) {
  struct Case {
    const char* port;
    const char* protocol;
    std::optional<std::uint16_t> number;  // nullopt: refused with `fault`
    PortFault fault;
  };
  // Leading zeros are read as a number and names are looked up per protocol. A number above 65535
  // is Invalid, however long it is, while "-1" is Unknown, like an empty or unknown name.
  const Case cases[] = {
      {"443", "tcp", 443, {}},
      {"0443", "udp", 443, {}},
      {"65535", "udp", 65535, {}},
      {"https", "tcp", 443, {}},
      {"domain", "udp", 53, {}},
      {"65536", "tcp", std::nullopt, PortFault::Invalid},
      {"99999999999999999999", "udp", std::nullopt, PortFault::Invalid},
      {"", "tcp", std::nullopt, PortFault::Unknown},
      {"no-such-service", "udp", std::nullopt, PortFault::Unknown},
      {"-1", "tcp", std::nullopt, PortFault::Unknown},
  };
  for (const auto& c : cases) {
    auto port = servicePort(c.port, c.protocol);
    if (!c.number) {
      ASSERT_FALSE(port) << c.port;
      EXPECT_EQ(port.error(), c.fault) << c.port;
      continue;
    }
    ASSERT_TRUE(port) << c.port;
    EXPECT_EQ(*port, *c.number) << c.port;
  }
}

}  // namespace
}  // namespace vorn::relay
