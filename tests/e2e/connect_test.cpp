// CONNECT through the relay binary: split routing per address, names from
// the tunnel's DNS, and the failures a client sees.
#include "e2e/relay_process.hpp"
#include "testbed/require.hpp"
#include "support/loopback_echo.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <thread>

namespace vorn::e2e {
namespace {

using namespace std::chrono_literals;
// The echo server listens on this port inside the peer, for the suite and for ConnectNames alike.
constexpr std::uint16_t echoPort = 7007;

// The peer, echo server, DNS server and relay are shared by every test in the suite;
// SetUpTestSuite starts them once and TearDownTestSuite deletes them in reverse order of creation.
class Connect : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without the testbed nothing is started and every pointer stays null, so SetUp must check
    // VORN_REQUIRE_TESTBED before it reads relay_.
    if (!testbed::available()) return;
    ours_ = new testbed::KeyPair(testbed::generateKeyPair());
    auto peer = testbed::Peer::start(*ours_);
    ASSERT_TRUE(peer) << peer.error().text;
    // release moves each object into a raw static pointer so that it outlives this function.
    peer_ = peer->release();
    auto echo = peer_->spawnTcpEcho(echoPort);
    ASSERT_TRUE(echo) << echo.error().text;
    echo_ = echo->release();
    // dual.test gets an IPv6 and an IPv4 record, so a name with both families is resolved through
    // the tunnel.
    auto dns = peer_->spawnDnsmasq({{"inside.test", peer_->peerInnerV4()}, {"dual.test", peer_->peerInnerV6()},
                                    {"dual.test", peer_->peerInnerV4()}});
    ASSERT_TRUE(dns) << dns.error().text;
    dns_ = dns->release();
    // The launch is not checked here; SetUp asserts a non-zero port and prints the relay's reply,
    // so a failed start fails each test.
    relay_ = RelayProcess::launch(*ours_, options()).release();
  }
  static void TearDownTestSuite() {
    delete relay_;
    delete dns_;
    delete echo_;
    delete peer_;
    delete ours_;
  }
  void SetUp() override {
    VORN_REQUIRE_TESTBED();
    ASSERT_NE(relay_->port(), 0) << relay_->reply();
  }

  // Routes only the peer's inner IPv4 and IPv6 prefixes through the tunnel and uses the peer as
  // DNS server; loopback targets therefore go direct.
  static RelayOptions options() {
    RelayOptions o;
    o.addresses = {peer_->ourInnerV4() + "/24", peer_->ourInnerV6()};
    o.dns = {peer_->peerInnerV4()};
    o.peerPublicKey = peer_->peerKeys().publicBase64;
    o.endpoint = peer_->endpoint();
    o.allowedIPs = {peer_->innerPrefixV4(), peer_->innerPrefixV6()};
    return o;
  }

  // Joins host and the echo port; an IPv6 host must come with its brackets, as the first test adds
  // them.
  static std::string echoTarget(const std::string& host) { return host + ":" + std::to_string(echoPort); }

  // Early bytes, later bytes, a half-close, and the whole answer back.
  static void expectEcho(const std::string& target) {
    // "first-" goes with the CONNECT request, then "second", then a half-close; the echo returns
    // both only if early bytes are carried and the half-close is forwarded, so readToEnd can
    // finish within 20 seconds.
    auto t = relay_->connect(target, "first-");
    ASSERT_TRUE(t.established) << target << (t.refusal ? " " + t.refusal->body : std::string());
    t.conn->send("second");
    t.conn->shutdownSend();
    EXPECT_EQ(t.conn->readToEnd(20s), "first-second") << target;
  }

  static testbed::KeyPair* ours_;
  static testbed::Peer* peer_;
  static testbed::Process* echo_;
  static testbed::Process* dns_;
  static RelayProcess* relay_;
};

testbed::KeyPair* Connect::ours_ = nullptr;
testbed::Peer* Connect::peer_ = nullptr;
testbed::Process* Connect::echo_ = nullptr;
testbed::Process* Connect::dns_ = nullptr;
RelayProcess* Connect::relay_ = nullptr;

TEST_F(Connect, ThroughTheTunnelOverBothFamiliesAndByTunnelName) {
  expectEcho(echoTarget(peer_->peerInnerV4()));
  expectEcho(echoTarget("[" + peer_->peerInnerV6() + "]"));
  expectEcho(echoTarget("inside.test"));
  // Mixed letter case must resolve like dual.test.
  expectEcho(echoTarget("Dual.Test"));
}

TEST_F(Connect, DirectToALoopbackService) {
  testing::LoopbackEcho local;
  expectEcho("127.0.0.1:" + std::to_string(local.port()));
  // The tunnel's DNS refuses the name (it has no upstream): the system
  // resolver answers at once instead of after the five-second limit.
  auto began = std::chrono::steady_clock::now();
  expectEcho("localhost:" + std::to_string(local.port()));
  // Under four seconds shows the tunnel's refusal was taken at once rather than waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 4s);
}

TEST_F(Connect, LargeTransferBothWaysIntact) {
  testing::LoopbackEcho local;
  std::string block(1 << 20, '\0');
  // The bytes vary with their position, so a chunk that is lost, repeated or out of order fails
  // the comparison.
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 7919) >> 3);
  for (const std::string& target : {"127.0.0.1:" + std::to_string(local.port()), echoTarget(peer_->peerInnerV4())}) {
    auto t = relay_->connect(target);
    ASSERT_TRUE(t.established) << target;
    // Writes on another thread while this one reads; sending all 16 MiB before reading could fill
    // the buffers on both sides and stall.
    std::thread writer([&] {
      for (int i = 0; i < 16; ++i) t.conn->send(block);
      t.conn->shutdownSend();
    });
    std::string back = t.conn->readToEnd(60s);
    writer.join();
    ASSERT_EQ(back.size(), 16u * block.size()) << target;
    // Compares each of the 16 copies in turn, so a failure names the copy that differs.
    for (int i = 0; i < 16; ++i) ASSERT_EQ(back.compare(i * block.size(), block.size(), block), 0) << target << " " << i;
  }
}

TEST_F(Connect, FailuresAre502WithTheDialerText) {
  struct Case {
    std::string target;
    std::string body;  // a prefix of the body
  };
  // Only a prefix of each body is fixed: a target without a port, a name no resolver knows, and a
  // port nobody listens on at the peer.
  const Case cases[] = {
      {peer_->peerInnerV4(), "vorn-net: address " + peer_->peerInnerV4() + ": missing port in address"},
      {"no-such-name.invalid:80", "vorn-net: lookup no-such-name.invalid"},
      {peer_->peerInnerV4() + ":7999", "vorn-net: "},  // refused by the peer's Linux stack
  };
  for (const auto& c : cases) {
    auto t = relay_->connect(c.target);
    ASSERT_FALSE(t.established) << c.target;
    ASSERT_TRUE(t.refusal) << c.target;
    EXPECT_EQ(t.refusal->status, 502) << c.target;
    EXPECT_TRUE(t.refusal->body.starts_with(c.body)) << t.refusal->body;
    EXPECT_TRUE(t.refusal->body.ends_with("\n"));
  }
}

// Its own peer: a second relay with the suite's key would take the peer's
// session away from the suite's relay.
TEST(ConnectNames, CacheAcrossLetterCaseAndSilentTunnelDns) {
  // The first CONNECT puts cached.test in the relay's name cache; the DNS server is then replaced
  // by one that never answers.
  VORN_REQUIRE_TESTBED();
  auto ours = testbed::generateKeyPair();
  auto peer = testbed::Peer::start(ours);
  ASSERT_TRUE(peer) << peer.error().text;
  auto echo = (*peer)->spawnTcpEcho(echoPort);
  ASSERT_TRUE(echo) << echo.error().text;
  auto dns = (*peer)->spawnDnsmasq({{"cached.test", (*peer)->peerInnerV4()}});
  ASSERT_TRUE(dns) << dns.error().text;
  RelayOptions o;
  o.addresses = {(*peer)->ourInnerV4()};
  o.dns = {(*peer)->peerInnerV4()};
  o.peerPublicKey = (*peer)->peerKeys().publicBase64;
  o.endpoint = (*peer)->endpoint();
  o.allowedIPs = {(*peer)->innerPrefixV4()};
  auto relay = RelayProcess::launch(ours, o);
  ASSERT_NE(relay->port(), 0) << relay->reply();
  const std::string port = ":" + std::to_string(echoPort);
  ASSERT_TRUE(relay->connect("Cached.Test" + port).established);
  (*dns)->stop();
  // A server that takes every query and never answers.
  auto silent = (*peer)->spawn(testbed::python() + " -c \"import socket,time\ns=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                               "s.bind(('" + (*peer)->peerInnerV4() + "',53))\ntime.sleep(600)\"");
  ASSERT_TRUE(silent) << silent.error().text;
  // Waits until the silent server holds UDP port 53, so later lookups reach it instead of a closed
  // port.
  ASSERT_TRUE((*peer)->netns().waitForListener(testbed::Namespace::Protocol::udp, 53));

  auto began = std::chrono::steady_clock::now();
  // A different letter case must still hit the cache, so it connects well under two seconds.
  EXPECT_TRUE(relay->connect("CACHED.test" + port).established);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);  // from the cache

  testing::LoopbackEcho local;
  began = std::chrono::steady_clock::now();
  // localhost is not cached, so the relay waits out the silent tunnel DNS before the system
  // resolver answers: at least 4.9 seconds shows the wait, under 15 seconds shows it ends.
  EXPECT_TRUE(relay->connect("localhost:" + std::to_string(local.port())).established);
  auto took = std::chrono::steady_clock::now() - began;
  EXPECT_GE(took, 4900ms);  // the tunnel's DNS had five seconds
  EXPECT_LT(took, 15s);
}

// Real clients: curl forwarding plain HTTP and tunnelling with CONNECT, by a
// name only the tunnel's DNS knows, to a Linux HTTP server behind the peer.
TEST_F(Connect, CurlFetchesAPageFromInsideTheTunnel) {
  char dir[] = "/tmp/vorn-e2e-www-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  {
    std::FILE* page = std::fopen((std::string(dir) + "/page.html").c_str(), "w");
    ASSERT_NE(page, nullptr);
    std::fputs("<p>inside the tunnel</p>\n", page);
    std::fclose(page);
  }
  auto web = peer_->spawnHttpServer(8080, dir);
  ASSERT_TRUE(web) << web.error().text;
  const std::string proxy = "http://127.0.0.1:" + std::to_string(relay_->port());
  const std::string user = relay_->credential();  // "Basic …": curl takes the header as written
  // The empty mode has curl forward plain HTTP to the proxy; "-p " makes it tunnel with CONNECT.
  // Both must return the page byte for byte.
  for (const std::string mode : {"", "-p "}) {
    const std::string command = "curl -sS --max-time 20 " + mode + "-x " + proxy + " --proxy-header 'Proxy-Authorization: " +
                                user + "' http://inside.test:8080/page.html";
    std::FILE* out = popen(command.c_str(), "r");
    ASSERT_NE(out, nullptr);
    char buf[256] = {};
    // Reads at most 255 bytes, far more than the page, then pclose must report that curl exited
    // with status 0.
    std::size_t n = std::fread(buf, 1, sizeof buf - 1, out);
    EXPECT_EQ(pclose(out), 0) << mode;
    EXPECT_EQ(std::string(buf, n), "<p>inside the tunnel</p>\n") << mode;
  }
  std::remove((std::string(dir) + "/page.html").c_str());
  rmdir(dir);
}

// Large bodies forwarded as plain HTTP to and from inside the tunnel arrive
// intact: a GET from Linux's file server and a POST echoed by a small origin.
TEST_F(Connect, Forwarded64MiBBodiesBothWaysAreIntact) {
  char dir[] = "/tmp/vorn-e2e-big-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/big.bin";
  // 64 MiB of random bytes serve as both the GET file and the POST body.
  ASSERT_EQ(std::system(("head -c 67108864 /dev/urandom > " + file).c_str()), 0);
  auto web = peer_->spawnHttpServer(8081, dir);
  ASSERT_TRUE(web) << web.error().text;
  auto echo = peer_->spawn(testbed::python() + " -c '"
                           "import http.server\n"
                           "class Echo(http.server.BaseHTTPRequestHandler):\n"
                           "  def do_POST(self):\n"
                           "    left = int(self.headers[\"Content-Length\"])\n"
                           "    self.send_response(200)\n"
                           "    self.send_header(\"Content-Length\", str(left))\n"
                           "    self.end_headers()\n"
                           "    while left:\n"
                           "      piece = self.rfile.read(min(left, 1 << 20))\n"
                           "      self.wfile.write(piece)\n"
                           "      left -= len(piece)\n"
                           "http.server.HTTPServer((\"" + peer_->peerInnerV4() + "\", 8082), Echo).serve_forever()'");
  ASSERT_TRUE(echo) << echo.error().text;
  // Waits for the origin's listener so the POST does not reach the port before it is bound.
  ASSERT_TRUE(peer_->netns().waitForListener(testbed::Namespace::Protocol::tcp, 8082));

  const std::string curl = "curl -sS --max-time 120 -x http://127.0.0.1:" + std::to_string(relay_->port()) +
                           " --proxy-header 'Proxy-Authorization: " + relay_->credential() + "' ";
  // One shell line prints three digests in order: the GET body, the echoed POST body and the file
  // itself. An empty Expect header keeps curl from sending Expect: 100-continue, which this origin
  // never answers.
  const std::string command = curl + "http://inside.test:8081/big.bin | sha256sum; " + curl +
                              "-H 'Expect:' --data-binary @" + file + " http://inside.test:8082/ | sha256sum; " +
                              "sha256sum < " + file;
  std::FILE* out = popen(command.c_str(), "r");
  ASSERT_NE(out, nullptr);
  char got[128] = {}, echoed[128] = {}, original[128] = {};
  ASSERT_NE(std::fgets(got, sizeof got, out), nullptr);
  ASSERT_NE(std::fgets(echoed, sizeof echoed, out), nullptr);
  ASSERT_NE(std::fgets(original, sizeof original, out), nullptr);
  pclose(out);
  EXPECT_STREQ(got, original);
  EXPECT_STREQ(echoed, original);
  std::remove(file.c_str());
  rmdir(dir);
}

TEST_F(Connect, StatusShowsTheLatestHandshake) {
  expectEcho(echoTarget(peer_->peerInnerV4()));
  // Both sides must have a handshake after the echo, and the two timestamps, one from the relay's
  // status and one from the peer, may differ by at most 2.
  std::int64_t ours = handshakeOf(relay_->status());
  std::int64_t theirs = peer_->latestHandshake();
  EXPECT_GT(ours, 0);
  EXPECT_LE(std::abs(ours - theirs), 2) << ours << " vs " << theirs;
}

}  // namespace
}  // namespace vorn::e2e
