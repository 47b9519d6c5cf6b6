// The relay keeps reaching its peer when addresses change under it: the
// peer's endpoint name moving to a new address, and this side's own address
// or route going away for a while. Both report how long recovery took.
#include "e2e/relay_process.hpp"
#include "testbed/require.hpp"
#include "testbed/side_namespace.hpp"
#include "testbed/slot.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>

namespace vorn::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Runner = std::function<testbed::Output(const std::vector<std::string>&)>;

constexpr std::uint16_t httpPort = 8088;
const std::string page = "the peer answers\n";

struct Site {
  std::unique_ptr<testbed::Peer> peer;
  std::unique_ptr<testbed::Process> http;
  std::string url;
};

Site startSite(const testbed::KeyPair& ours) {
  Site site;
  auto peer = testbed::Peer::start(ours, {.ipv6 = false});
  EXPECT_TRUE(peer) << peer.error().text;
  if (!peer) return site;
  site.peer = std::move(*peer);
  const std::string dir = site.peer->netns().slot()->dir() + "/pages";
  ::mkdir(dir.c_str(), 0755);
  std::ofstream(dir + "/page.txt") << page;
  auto http = site.peer->spawnHttpServer(httpPort, dir);
  EXPECT_TRUE(http) << http.error().text;
  if (http) site.http = std::move(*http);
  site.url = "http://" + site.peer->peerInnerV4() + ":" + std::to_string(httpPort) + "/page.txt";
  return site;
}

// One GET through the relay's forwarding proxy; true when the page came whole.
bool fetch(const Runner& run, RelayProcess& relay, const std::string& url, std::chrono::seconds limit) {
  const auto out = run({"curl", "-s", "--max-time", std::to_string(limit.count()), "--noproxy", "", "-x",
                        "http://127.0.0.1:" + std::to_string(relay.port()), "--proxy-user",
                        "vorn:" + relay.password(), url});
  return out.status == 0 && out.out == page;
}

// Short fetches one after another until one succeeds or the deadline
// passes; the time from `since` to that success, or nothing.
std::optional<Clock::duration> recovered(const Runner& run, RelayProcess& relay, const std::string& url,
                                         Clock::time_point since, Clock::duration within) {
  while (Clock::now() - since < within) {
    if (fetch(run, relay, url, 3s)) return Clock::now() - since;
  }
  return std::nullopt;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Rewritten in place, so that a bind mount of the file sees the new text.
void mapName(const std::string& hostsFile, const std::string& name, const std::string& address) {
  std::ofstream(hostsFile, std::ios::trunc) << "127.0.0.1 localhost\n" << address << ' ' << name << '\n';
}

// The relay knows its peer by a name in its own hosts file. The peer then
// moves to a second address of its namespace, the first one stops answering,
// and the name is mapped to the second: traffic resumes once the relay's
// handshakes have gone unanswered long enough for it to look the name up again.
TEST(AddressChanges, PeerNameMovedToANewAddressIsFollowed) {
  VORN_REQUIRE_TESTBED();
  VORN_REQUIRE(testbed::missingTools({"curl", "sysctl"}));
  const auto ours = testbed::generateKeyPair();
  Site site = startSite(ours);
  ASSERT_TRUE(site.peer && site.http);
  testbed::Peer& peer = *site.peer;
  const std::string s = std::to_string(peer.netns().slot()->index());
  const std::string first = "198.18." + s + ".2", second = "198.18." + s + ".3", link = "vtb" + s + "p";
  const std::string hosts = peer.netns().slot()->dir() + "/relay-hosts", name = "moving-peer.test";
  mapName(hosts, name, first);

  RelayOptions options;
  options.name = "moving";
  options.addresses = {peer.ourInnerV4()};
  options.peerPublicKey = peer.peerKeys().publicBase64;
  options.endpoint = name + ":" + std::to_string(peer.listenPort());
  options.allowedIPs = {peer.innerPrefixV4()};
  options.hostsFile = hosts;
  auto relay = RelayProcess::launch(ours, options);
  ASSERT_NE(relay->port(), 0) << relay->reply();
  const Runner host = [](const std::vector<std::string>& argv) { return testbed::run(argv); };
  ASSERT_TRUE(recovered(host, *relay, site.url, Clock::now(), 20s)) << "no traffic before the move";

  // Secondaries survive the removal of the first address only when promoted.
  auto moved = peer.netns().checkAll({{"sysctl", "-qw", "net.ipv4.conf." + link + ".promote_secondaries=1"},
                                      {"ip", "addr", "add", second + "/26", "dev", link},
                                      {"ip", "addr", "del", first + "/26", "dev", link}});
  ASSERT_TRUE(moved) << moved.error().text;
  mapName(hosts, name, second);
  const auto at = Clock::now();
  const auto took = recovered(host, *relay, site.url, at, 55s);
  ASSERT_TRUE(took) << "traffic did not resume at the name's new address";
  std::printf("recovery after the peer's move: %.1f s\n", seconds(*took));
  RecordProperty("recovery_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(*took).count()));
}

// The relay runs in a namespace of its own; its route to the peer, then its
// address, go away for a while and come back, and at last its address comes
// back as another one. Traffic resumes without a restart; the second outage
// outlasts the time after which unanswered data starts a new handshake,
// whose initiations the kernel refused for want of a route.
TEST(AddressChanges, TrafficResumesAfterTheLocalNetworkChanges) {
  VORN_REQUIRE_TESTBED();
  VORN_REQUIRE(testbed::missingTools({"curl"}));
  const auto ours = testbed::generateKeyPair();
  Site site = startSite(ours);
  ASSERT_TRUE(site.peer && site.http);
  testbed::Peer& peer = *site.peer;
  auto side = testbed::SideNamespace::create(peer);
  ASSERT_TRUE(side) << side.error().text;
  const testbed::SideNamespace& here = **side;

  RelayOptions options;
  options.name = "roaming";
  options.addresses = {peer.ourInnerV4()};
  options.peerPublicKey = peer.peerKeys().publicBase64;
  options.endpoint = peer.endpoint();
  options.allowedIPs = {peer.innerPrefixV4()};
  options.netns = here.ns();
  auto relay = RelayProcess::launch(ours, options);
  ASSERT_NE(relay->port(), 0) << relay->reply();
  const Runner inside = [&](const std::vector<std::string>& argv) { return here.netns().run(argv); };

  testbed::Steps addressBack = here.addressUp();
  addressBack.push_back(here.routeUp().front());
  struct Case {
    const char* what;
    testbed::Steps down;
    testbed::Steps up;
    std::chrono::seconds outage;
  };
  const Case cases[] = {
      {"route removed", here.routeDown(), here.routeUp(), 4s},
      {"address removed", here.addressDown(), addressBack, 18s},
      // The peer learns the new address from our next authenticated packet.
      {"address changed", here.addressDown(), here.otherAddressUp(), 4s},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(recovered(inside, *relay, site.url, Clock::now(), 20s)) << c.what << ": no traffic before";
    auto down = here.netns().checkAll(c.down);
    ASSERT_TRUE(down) << down.error().text;
    // The outage lasts as long as a request made in it, which must fail.
    EXPECT_FALSE(fetch(inside, *relay, site.url, c.outage)) << c.what << ": a request passed without a way";
    auto up = here.netns().checkAll(c.up);
    ASSERT_TRUE(up) << up.error().text;
    const auto at = Clock::now();
    const auto took = recovered(inside, *relay, site.url, at, 30s);
    ASSERT_TRUE(took) << c.what << ": traffic did not resume";
    std::printf("recovery after %s for %lld s: %.1f s\n", c.what, static_cast<long long>(c.outage.count()),
                seconds(*took));
  }
}

}  // namespace
}  // namespace vorn::e2e
