// The fixture checked with Linux tools alone: a reference peer reached from a
// Linux client through a second wireguard-go, the forwarder's delay and loss,
// and teardown that leaves nothing behind.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "testbed/testbed.hpp"

namespace vorn::testbed {
namespace {

using namespace std::chrono_literals;

#define REQUIRE_TESTBED() \
  if (!available()) GTEST_SKIP() << "needs root, ip netns, wireguard-go and wg"

TEST(KeyPairTest, PublicKeyIsWhatWgDerives) {
  if (!findExecutable("wg")) GTEST_SKIP() << "needs wg";
  KeyPair keys = generateKeyPair();
  Output derived = run({"wg", "pubkey"}, keys.privateBase64 + "\n");
  ASSERT_EQ(derived.status, 0) << derived.err;
  EXPECT_EQ(derived.out, keys.publicBase64 + "\n");
  EXPECT_EQ(keys.privateKey[0] & 7, 0);
  EXPECT_EQ(keys.privateKey[31] & 0xc0, 0x40);
  EXPECT_EQ(randomPresharedKeyBase64().size(), 44u);
}

bool linkExists(const std::string& name) { return run({"ip", "link", "show", "dev", name}).status == 0; }

bool namespaceExists(const std::string& name) {
  return run({"ip", "netns", "list"}).out.find(name) != std::string::npos;
}

// Pings until one answer comes back: the first packets wait for the handshake.
void expectPing(const LinuxClient& client, const std::string& address) {
  Output out = client.exec("ping -c 1 -W 1 " + address + " >/dev/null || ping -c 3 -i 0.3 -W 2 " + address);
  EXPECT_EQ(out.status, 0) << "ping " << address << " from " << client.ns() << ": " << out.out;
}

TEST(PeerTest, LinuxClientReachesPeerThroughTunnelAndTeardownIsComplete) {
  REQUIRE_TESTBED();
  KeyPair ours = generateKeyPair();
  std::string peerNs, clientNs, rootLink, wgSocket;
  pid_t peerDaemon = 0;
  {
    auto peer = Peer::start(ours, PeerOptions{.presharedKeyBase64 = randomPresharedKeyBase64()});
    ASSERT_TRUE(peer) << peer.error().text;
    auto client = (*peer)->addLinuxClient();
    ASSERT_TRUE(client) << client.error().text;
    peerNs = (*peer)->ns();
    clientNs = (*client)->ns();
    rootLink = (*peer)->interfaceName().substr(0, (*peer)->interfaceName().size() - 1) + "r";
    wgSocket = "/var/run/wireguard/" + (*peer)->interfaceName() + ".sock";
    ASSERT_TRUE(linkExists(rootLink));
    ASSERT_TRUE(std::filesystem::exists(wgSocket));

    expectPing(**client, (*peer)->peerInnerV4());
    expectPing(**client, (*peer)->peerInnerV6());
    EXPECT_GT((*client)->latestHandshake(), 0);
    EXPECT_EQ((*peer)->latestHandshake(), 0) << "nobody used our key";

    auto echo = spawnTcpEcho((*peer)->netns(), 7000);
    ASSERT_TRUE(echo) << echo.error().text;
    Output echoed = (*client)->exec("python3 -c \"import socket; s = socket.create_connection(('" +
                                    (*peer)->peerInnerV6() +
                                    "', 7000), timeout=5); s.sendall(b'ping'); s.shutdown(socket.SHUT_WR); "
                                    "print(s.recv(100).decode())\"");
    EXPECT_EQ(echoed.out, "ping\n");
    peerDaemon = (*echo)->pid();
  }
  EXPECT_FALSE(namespaceExists(peerNs));
  EXPECT_FALSE(namespaceExists(clientNs));
  EXPECT_FALSE(linkExists(rootLink));
  EXPECT_FALSE(std::filesystem::exists(wgSocket));
  EXPECT_NE(kill(peerDaemon, 0), 0);
}

// The peer initiates to the endpoint we set, and keeps doing so after a restart:
// a plain UDP socket on the root side of the veth receives its handshake initiation.
TEST(PeerTest, PeerInitiatesToOurEndpointAfterRestart) {
  REQUIRE_TESTBED();
  KeyPair ours = generateKeyPair();
  auto peer = Peer::start(ours, PeerOptions{.ipv6 = false});
  ASSERT_TRUE(peer) << peer.error().text;

  int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ASSERT_EQ(inet_pton(AF_INET, (*peer)->hostAddressV4().c_str(), &local.sin_addr), 1);
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  socklen_t size = sizeof local;
  getsockname(sock, reinterpret_cast<sockaddr*>(&local), &size);
  timeval wait{5, 0};
  setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);

  ASSERT_TRUE((*peer)->setPeerEndpoint((*peer)->hostAddressV4() + ":" + std::to_string(ntohs(local.sin_port))));
  const std::uint16_t port = (*peer)->listenPort();
  ASSERT_TRUE((*peer)->restartWireguard());
  EXPECT_EQ((*peer)->listenPort(), port);

  (*peer)->exec("ping -c 1 -W 1 " + (*peer)->ourInnerV4() + " >/dev/null");
  unsigned char datagram[512];
  ssize_t n = recv(sock, datagram, sizeof datagram, 0);
  close(sock);
  ASSERT_EQ(n, 148) << "a handshake initiation";
  EXPECT_EQ(datagram[0], 1);
}

struct ForwarderCase {
  std::chrono::milliseconds delay;
  double loss;
  bool delivered;
};

class UdpForwarderTest : public testing::TestWithParam<ForwarderCase> {};

// A loopback UDP echo stands for the peer.
TEST_P(UdpForwarderTest, DelaysAndDrops) {
  const ForwarderCase c = GetParam();
  int echo = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(echo, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t size = sizeof address;
  getsockname(echo, reinterpret_cast<sockaddr*>(&address), &size);
  std::thread echoThread([echo] {
    char buffer[2048];
    sockaddr_in from{};
    socklen_t fromSize = sizeof from;
    ssize_t n;
    while ((n = recvfrom(echo, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromSize)) > 0)
      sendto(echo, buffer, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fromSize);
  });

  auto forwarder = UdpForwarder::start("127.0.0.1:" + std::to_string(ntohs(address.sin_port)), c.delay, c.loss);
  ASSERT_TRUE(forwarder) << forwarder.error().text;
  std::string front = (*forwarder)->address();
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<std::uint16_t>(std::stoi(front.substr(front.rfind(':') + 1))));

  int client = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  timeval wait{0, 500000};
  setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  constexpr int count = 20;
  auto sent = std::chrono::steady_clock::now();
  for (int k = 0; k < count; ++k) sendto(client, "datagram", 8, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  int received = 0;
  char buffer[64];
  std::chrono::steady_clock::duration firstAfter{};
  while (recv(client, buffer, sizeof buffer, 0) == 8)
    if (received++ == 0) firstAfter = std::chrono::steady_clock::now() - sent;

  if (c.delivered) {
    EXPECT_EQ(received, count);
    EXPECT_GE(firstAfter, 2 * c.delay) << "held in each direction";
    EXPECT_EQ((*forwarder)->towardClient().forwarded, static_cast<std::uint64_t>(count));
  } else {
    EXPECT_EQ(received, 0);
    EXPECT_EQ((*forwarder)->towardTarget().dropped, static_cast<std::uint64_t>(count));
  }
  close(client);
  shutdown(echo, SHUT_RDWR);
  echoThread.join();
  close(echo);
}

INSTANTIATE_TEST_SUITE_P(Cases, UdpForwarderTest,
                         testing::Values(ForwarderCase{0ms, 0.0, true}, ForwarderCase{50ms, 0.0, true},
                                         ForwarderCase{10ms, 1.0, false}));

}  // namespace
}  // namespace vorn::testbed
