// Lookups through our engine against dnsmasq behind the reference peer.
#include "tunnel.hpp"
#include "testbed/require.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace vorn::netstack::testing {
namespace {

using namespace std::chrono_literals;

#define REQUIRE_TESTBED() VORN_REQUIRE_TESTBED()

// Turns a relative duration into the absolute deadline that LookupHost takes; in(5s) is five
// seconds from the moment of the call.
Deadline in(std::chrono::steady_clock::duration d) { return std::chrono::steady_clock::now() + d; }

// dnsmasq authoritative for vorn.test: names it does not hold are NXDOMAIN.
class DnsTunnel : public ::testing::Test {
 protected:
  // Order matters: the tunnel must exist before its peer addresses can fill the hosts file, and
  // dnsmasq must be listening before any lookup. A failed ASSERT returns early and leaves later
  // members empty, which TearDown tolerates.
  void start(TunnelOptions options) {
    auto started = Tunnel::start(options);
    ASSERT_TRUE(started) << started.error().text;
    tunnel = std::move(*started);
    // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array and not a
    // string literal.
    char pattern[] = "/tmp/vorn-netstack-dns-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder = pattern;
    chmod(pattern, 0755);  // dnsmasq reads the hosts file as nobody
    std::ofstream hosts(folder / "hosts");
    hosts << sibling(tunnel->peerV4(), 50) << " both.vorn.test\n"
          << sibling(tunnel->peerV6(), 50) << " both.vorn.test\n"
          << sibling(tunnel->peerV4(), 51) << " v4only.vorn.test\n";
    // Sixty A records for one name make an answer too large for a single UDP reply, which forces
    // the resolver to retry over TCP.
    for (int i = 1; i <= 60; ++i) hosts << "10.60.0." << i << " many.vorn.test\n";
    hosts.close();
    chmod((folder / "hosts").c_str(), 0644);
    // With no config file, no resolv.conf and no /etc/hosts, only the added hosts file answers,
    // and --local keeps vorn.test from being forwarded, so unknown names there come back NXDOMAIN.
    auto spawned = tunnel->peer().spawn("dnsmasq --no-daemon --conf-file=/dev/null --no-resolv --no-hosts "
                                        "--bind-interfaces --listen-address=" +
                                        tunnel->peerV4().toString() + "," + tunnel->peerV6().toString() +
                                        " --local=/vorn.test/ --addn-hosts=" +
                                        (folder / "hosts").string() + " --pid-file= --port=53");
    ASSERT_TRUE(spawned) << spawned.error().text;
    dnsmasq = std::move(*spawned);
    // Waits for the UDP socket on port 53 so the first lookup cannot race dnsmasq's startup.
    ASSERT_TRUE(tunnel->peer().netns().waitForListener(testbed::Namespace::Protocol::udp, 53));
  }

  // dnsmasq runs inside the tunnel's peer, so it is stopped before the tunnel; the folder is
  // removed only if start got as far as creating it.
  void TearDown() override {
    dnsmasq.reset();
    tunnel.reset();
    if (!folder.empty()) std::filesystem::remove_all(folder);
  }

  static std::string sibling(const IpAddress& address, int last) {
    const std::string text = address.toString();
    return text.substr(0, text.find_last_of(".:") + 1) + std::to_string(last);
  }

  // Runs the lookup to completion on the tunnel's loop. A failure becomes the single entry
  // "error", and its text is copied out if asked, so tests can compare vectors directly.
  std::vector<std::string> lookup(const std::string& name, Deadline deadline, std::string* error = nullptr) {
    auto result = tunnel->run(tunnel->net().LookupHost(name, deadline));
    if (!result) {
      if (error != nullptr) *error = result.error().text;
      return {"error"};
    }
    std::vector<std::string> texts;
    for (const auto& address : *result) texts.push_back(address.toString());
    return texts;
  }

  std::unique_ptr<Tunnel> tunnel;
  std::unique_ptr<testbed::Process> dnsmasq;
  std::filesystem::path folder;
};

TEST_F(DnsTunnel, AnswersRecordsMissingNamesAndLargeAnswers) {
  REQUIRE_TESTBED();
  start({.peerDnsServer = true});
  const std::string v4 = sibling(tunnel->peerV4(), 50);
  const std::string v6 = sibling(tunnel->peerV6(), 50);
  EXPECT_EQ(lookup("both.vorn.test", in(5s)), (std::vector<std::string>{v6, v4}));  // IPv6 first
  EXPECT_EQ(lookup("BOTH.vorn.test.", in(5s)), (std::vector<std::string>{v6, v4}));
  EXPECT_EQ(lookup("v4only.vorn.test", in(5s)), std::vector<std::string>{sibling(tunnel->peerV4(), 51)});

  const auto many = lookup("many.vorn.test", in(5s));  // truncated over UDP, asked again over TCP
  ASSERT_EQ(many.size(), 60u);
  EXPECT_NE(std::find(many.begin(), many.end(), "10.60.0.60"), many.end());

  std::string error;
  EXPECT_EQ(lookup("missing.vorn.test", in(5s), &error), std::vector<std::string>{"error"});
  EXPECT_NE(error.find("no such host"), std::string::npos) << error;
  // Each name must be refused before any query, with the same message; the last one has a
  // 64-character label, one over DNS's limit.
  for (const char* invalid : {"", "bad..name", "-lead.vorn.test", "with space.vorn.test", "1.2.3.4",
                              "sixty-four-characters-in-one-label-is-one-more-than-dns-allows-x.vorn.test"}) {
    EXPECT_EQ(lookup(invalid, in(5s), &error), std::vector<std::string>{"error"}) << invalid;
    EXPECT_NE(error.find("not a valid domain name"), std::string::npos) << error;
  }
}

TEST_F(DnsTunnel, AnIpv6OnlyNetworkAsksForAaaaOnly) {
  REQUIRE_TESTBED();
  start({.ourIpv4 = false, .peerDnsServer = true});
  EXPECT_EQ(lookup("both.vorn.test", in(5s)), std::vector<std::string>{sibling(tunnel->peerV6(), 50)});
  // Success with no addresses rather than an error: only AAAA is asked, and this name has none.
  EXPECT_EQ(lookup("v4only.vorn.test", in(5s)), std::vector<std::string>{});  // no records
}

TEST_F(DnsTunnel, ASilentServerIsSkippedAndAloneEndsAtTheDeadline) {
  REQUIRE_TESTBED();
  start({.peerDnsServer = true, .useSilentDnsServer = true});
  // The silent server comes first; the second answers within the deadline.
  EXPECT_EQ(lookup("v4only.vorn.test", in(5s)), std::vector<std::string>{sibling(tunnel->peerV4(), 51)});
}

TEST_F(DnsTunnel, OnlyASilentServerEndsAtTheDeadline) {
  REQUIRE_TESTBED();
  start({.useSilentDnsServer = true});
  const auto started = std::chrono::steady_clock::now();
  std::string error;
  // The lookup must end at the 2-second deadline: neither earlier, nor hanging well past it.
  EXPECT_EQ(lookup("both.vorn.test", started + 2s, &error), std::vector<std::string>{"error"});
  EXPECT_GE(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
  EXPECT_NE(error.find("deadline"), std::string::npos) << error;
}

}  // namespace
}  // namespace vorn::netstack::testing
