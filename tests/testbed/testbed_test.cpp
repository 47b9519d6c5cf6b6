// The fixture checked with Linux tools alone: a reference peer reached from a
// Linux client through a second wireguard-go, the forwarder's delay and loss,
// and teardown that leaves nothing behind.
#include <gtest/gtest.h>
#include <gtest/gtest-spi.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "testbed/slot.hpp"
#include "testbed/require.hpp"

namespace vorn::testbed {
namespace {

using namespace std::chrono_literals;

// Kept as its own function so that an early return made by the macro leaves only this call, and
// the loop in the test goes on to the next case.
void require(std::optional<std::string> missing) { VORN_REQUIRE(std::move(missing)); }

TEST(Require, SkipsWhatIsMissingButFailsInCi) {
  struct Case {
    const char* ci;  // nullptr: unset
    std::optional<std::string> missing;
    std::optional<::testing::TestPartResult::Type> outcome;  // nullopt: the test goes on
  };
  using Type = ::testing::TestPartResult::Type;
  // Only CI set to exactly "true" turns a missing tool into a fatal failure; "1", "false" and
  // unset skip, and with nothing missing no result is reported at all.
  const Case cases[] = {
      {nullptr, "a-tool", Type::kSkip},
      {"false", "a-tool", Type::kSkip},
      {"1", "a-tool", Type::kSkip},
      {"true", "a-tool", Type::kFatalFailure},
      {"true", std::nullopt, std::nullopt},
      {nullptr, std::nullopt, std::nullopt},
  };
  const char* outer = std::getenv("CI");
  const std::optional<std::string> saved = outer ? std::optional<std::string>(outer) : std::nullopt;
  for (const auto& c : cases) {
    c.ci ? setenv("CI", c.ci, 1) : unsetenv("CI");
    ::testing::TestPartResultArray results;
    {
      using Reporter = ::testing::ScopedFakeTestPartResultReporter;
      // Captures the skip or failure into `results` instead of letting it mark this test, so each
      // case's outcome can be inspected.
      Reporter capture(Reporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
      require(c.missing);
    }
    // For example "CI=(unset) missing=a-tool", or "missing=-" when nothing is missing.
    const std::string label = std::string("CI=") + (c.ci ? c.ci : "(unset)") + " missing=" + c.missing.value_or("-");
    if (!c.outcome) {
      EXPECT_EQ(results.size(), 0) << label;
      continue;
    }
    ASSERT_EQ(results.size(), 1) << label;
    EXPECT_EQ(results.GetTestPartResult(0).type(), *c.outcome) << label;
    // The report must name the missing tool.
    EXPECT_NE(std::string(results.GetTestPartResult(0).message()).find("needs a-tool"), std::string::npos) << label;
  }
  saved ? setenv("CI", saved->c_str(), 1) : unsetenv("CI");
}

TEST(KeyPairTest, PublicKeyIsWhatWgDerives) {
  VORN_REQUIRE(missingTools({"wg"}));
  KeyPair keys = generateKeyPair();
  // wg pubkey reads the private key on stdin and prints the public key with a trailing newline.
  Output derived = run({"wg", "pubkey"}, keys.privateBase64 + "\n");
  ASSERT_EQ(derived.status, 0) << derived.err;
  EXPECT_EQ(derived.out, keys.publicBase64 + "\n");
  // Curve25519 clamping: the low three bits of the first byte are cleared, and the last byte has
  // its top bit cleared and bit 6 set.
  EXPECT_EQ(keys.privateKey[0] & 7, 0);
  EXPECT_EQ(keys.privateKey[31] & 0xc0, 0x40);
  // 32 bytes in base64 take 11 groups of 4 characters, 44 in all with one padding sign.
  EXPECT_EQ(randomPresharedKeyBase64().size(), 44u);
}

bool linkExists(const std::string& name) { return run({"ip", "link", "show", "dev", name}).status == 0; }

bool namespaceExists(const std::string& name) {
  // A listed namespace may be followed by " (id: N)", so only the first word of each line is
  // compared.
  std::istringstream lines(run({"ip", "netns", "list"}).out);
  std::string line;
  while (std::getline(lines, line))
    if (line.substr(0, line.find(' ')) == name) return true;
  return false;
}

// A process known by pid and start time, so that a later process given the same pid is not mistaken for it.
struct ProcessId {
  pid_t pid = 0;
  unsigned long long started = 0;
  // The start time is taken at construction; a pid that is already gone records 0.
  explicit ProcessId(pid_t p = 0) : pid(p), started(processStartTime(p).value_or(0)) {}
  // A zombie counts as ended: it only waits for its parent to collect it.
  bool alive() const {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name in parentheses may itself contain ')' or spaces, so the last ')' is used;
    // in "1234 (sleep) S ..." the state letter sits two characters after it.
    auto state = text.rfind(')');
    // A start time that differs means the pid was reused, and the process counts as ended.
    return processStartTime(pid) == started && state != std::string::npos && text.substr(state + 2, 1) != "Z";
  }
};

// What a peer leaves on the machine while it runs.
struct Footprint {
  std::vector<std::string> namespaces;
  std::string hostLink;
  std::vector<std::string> sockets;
  std::vector<ProcessId> processes;

  void expectPresent() const {
    for (const auto& ns : namespaces) EXPECT_TRUE(namespaceExists(ns)) << ns;
    EXPECT_TRUE(linkExists(hostLink)) << hostLink;
    for (const auto& socket : sockets) EXPECT_TRUE(std::filesystem::exists(socket)) << socket;
    for (const auto& process : processes) EXPECT_TRUE(process.alive()) << process.pid;
  }
  void expectGone() const {
    for (const auto& ns : namespaces) EXPECT_FALSE(namespaceExists(ns)) << ns;
    EXPECT_FALSE(linkExists(hostLink)) << hostLink;
    for (const auto& socket : sockets) EXPECT_FALSE(std::filesystem::exists(socket)) << socket;
    for (const auto& process : processes) EXPECT_FALSE(process.alive()) << process.pid;
  }
};

std::string socketOf(const WireguardDevice& device) { return "/var/run/wireguard/" + device.name() + ".sock"; }

Footprint footprintOf(const Peer& peer) {
  // Covers the peer alone; the test adds its client's namespace, socket and process itself.
  return Footprint{{peer.ns()}, peer.hostLink(), {socketOf(peer.device())}, {ProcessId(peer.device().process().pid())}};
}

// Pings until one answer comes back: the first packets wait for the handshake.
void expectPing(const LinuxClient& client, const std::string& address) {
  // The first ping gets one second; if it fails, three more with a longer wait follow, and the
  // second command's status decides.
  Output out = client.exec("ping -c 1 -W 1 " + address + " >/dev/null || ping -c 3 -i 0.3 -W 2 " + address);
  EXPECT_EQ(out.status, 0) << "ping " << address << " from " << client.ns() << ": " << out.out;
}

TEST(PeerTest, LinuxClientPingsPeerThroughTunnelAndTeardownLeavesNothing) {
  VORN_REQUIRE_TESTBED();
  KeyPair ours = generateKeyPair();
  Footprint footprint;
  std::unique_ptr<Process> sleeper;  // outlives the peer on purpose
  {
    // Exercises the preshared-key path; the client added below must use the same key for the pings
    // to get through.
    auto peer = Peer::start(ours, PeerOptions{.presharedKeyBase64 = randomPresharedKeyBase64()});
    ASSERT_TRUE(peer) << peer.error().text;
    auto client = (*peer)->addLinuxClient();
    ASSERT_TRUE(client) << client.error().text;
    auto spawned = (*peer)->spawn("sleep 600");
    ASSERT_TRUE(spawned) << spawned.error().text;
    sleeper = std::move(*spawned);

    // Taken while everything runs, so expectPresent() proves the checks can see each item before
    // expectGone() relies on their absence.
    footprint = footprintOf(**peer);
    footprint.namespaces.push_back((*client)->ns());
    footprint.sockets.push_back(socketOf((*client)->device()));
    footprint.processes.emplace_back((*client)->device().process().pid());
    footprint.processes.emplace_back(sleeper->pid());
    footprint.expectPresent();

    expectPing(**client, (*peer)->peerInnerV4());
    expectPing(**client, (*peer)->peerInnerV6());
    // Only the Linux client handshook with the peer; our key was never used, so the peer's
    // handshake with it stays at 0.
    EXPECT_GT((*client)->latestHandshake(), 0);
    const auto moved = (*client)->device().transfer((*peer)->peerKeys().publicBase64);
    EXPECT_GT(moved.received, 0);
    EXPECT_GT(moved.sent, 0);
    EXPECT_EQ((*peer)->latestHandshake(), 0) << "nobody used our key";
  }
  // The sleeper's handle is still held: the peer's teardown ended it all the same.
  footprint.expectGone();
}

// A delayed path for the Linux client: its forwarder lives in the client's
// namespace and every round trip through the tunnel takes twice the delay.
TEST(PeerTest, LinuxClientDelayedPathHoldsEachRoundTrip) {
  VORN_REQUIRE_TESTBED();
  auto peer = Peer::start(generateKeyPair());
  ASSERT_TRUE(peer) << peer.error().text;
  auto client = (*peer)->addLinuxClient();
  ASSERT_TRUE(client) << client.error().text;
  // 30 ms each way makes every round trip through the forwarder at least 60 ms.
  ASSERT_TRUE((*client)->delayPath(30ms));
  ASSERT_NE((*client)->forwarder(), nullptr);
  const Output out = (*client)->exec("ping -c 3 -i 0.2 -W 2 " + (*peer)->peerInnerV4());
  ASSERT_EQ(out.status, 0) << out.out;
  // The first ping also waits for the handshake; every one crosses the forwarder.
  const auto summary = out.out.find("min/avg/max");
  ASSERT_NE(summary, std::string::npos) << out.out;
  // In "rtt min/avg/max/mdev = 60.4/61.0/62.1/0.5 ms" the minimum starts two characters after the
  // '='; stod stops at the first '/'.
  const double minimumMs = std::stod(out.out.substr(out.out.find('=', summary) + 2));
  EXPECT_GE(minimumMs, 60.0) << out.out;
  // At least three because the handshake's datagrams cross the forwarder too.
  EXPECT_GE((*client)->forwarder()->towardTarget().forwarded, 3u);
  EXPECT_GE((*client)->forwarder()->towardClient().forwarded, 3u);
}

// The helpers' servers, reached by the Linux client through the tunnel.
TEST(PeerTest, ServersAnswerThroughTunnel) {
  VORN_REQUIRE_TESTBED();
  auto peer = Peer::start(generateKeyPair());
  ASSERT_TRUE(peer) << peer.error().text;
  auto client = (*peer)->addLinuxClient();
  ASSERT_TRUE(client) << client.error().text;
  auto echo = (*peer)->spawnTcpEcho(7000);
  ASSERT_TRUE(echo) << echo.error().text;
  // Shutting down the write side makes the echo half-close after sending back, so recv returns the
  // whole "ping" and then ends.
  Output echoed = (*client)->exec(python() + " -c \"import socket; s = socket.create_connection(('" + (*peer)->peerInnerV6() +
                                  "', 7000), timeout=5); s.sendall(b'ping'); s.shutdown(socket.SHUT_WR); "
                                  "print(s.recv(100).decode())\"");
  EXPECT_EQ(echoed.out, "ping\n") << echoed.err;

  // Inside the slot's folder, which the slot empties on release.
  const std::string site = (*peer)->netns().slot()->dir() + "/site";
  std::filesystem::create_directories(site);
  { std::ofstream(site + "/hello.txt") << "hello"; }
  auto http = (*peer)->spawnHttpServer(8080, site);
  ASSERT_TRUE(http) << http.error().text;
  Output fetched = (*client)->exec("curl -sS -m 5 http://" + (*peer)->peerInnerV4() + ":8080/hello.txt");
  EXPECT_EQ(fetched.out, "hello") << fetched.err;

  // Two records of one name give one A and one AAAA answer.
  auto dns = (*peer)->spawnDnsmasq({{"service.test", "198.19.200.7"}, {"service.test", "fd7a:5ee1:ff::7"}});
  ASSERT_TRUE(dns) << dns.error().text;
  // An A query for service.test, written out by hand: the client has no resolver tools.
  Output answered = (*client)->exec(
      python() + " -c \"import socket, struct; "
      "q = struct.pack('>6H', 7, 0x100, 1, 0, 0, 0) + b'\\x07service\\x04test\\x00' + struct.pack('>2H', 1, 1); "
      "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.settimeout(5); s.sendto(q, ('" +
      (*peer)->peerInnerV4() + "', 53)); print(socket.inet_ntoa(s.recv(512)[-4:]))\"");
  // The last four bytes of the reply are read as the address, so this expects the A answer's data
  // to end the datagram.
  EXPECT_EQ(answered.out, "198.19.200.7\n") << answered.err;
}

// A run killed outright leaves its namespace, links and daemon socket; the next start removes them.
TEST(PeerTest, NextStartRemovesWhatAKilledRunLeft) {
  VORN_REQUIRE_TESTBED();
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  // The child starts a peer and kills itself with SIGKILL, so no destructor runs and its resources
  // stay behind as a crashed run would leave them.
  pid_t run = fork();
  ASSERT_GE(run, 0);
  if (run == 0) {
    close(report[0]);
    auto peer = Peer::start(generateKeyPair());
    if (!peer) _exit(1);
    std::string facts = (*peer)->ns() + " " + (*peer)->hostLink() + " " + socketOf((*peer)->device()) + "\n";
    if (write(report[1], facts.data(), facts.size()) != static_cast<ssize_t>(facts.size())) _exit(1);
    raise(SIGKILL);
  }
  // The parent's own write end must be closed, or the read loop below would never see end of file
  // after the child dies.
  close(report[1]);
  std::string facts;
  char buffer[512];
  ssize_t n;
  while ((n = read(report[0], buffer, sizeof buffer)) > 0) facts.append(buffer, static_cast<std::size_t>(n));
  close(report[0]);
  int status = 0;
  waitpid(run, &status, 0);
  // WIFSIGNALED tells the SIGKILL apart from the _exit(1) taken when starting or reporting failed.
  ASSERT_TRUE(WIFSIGNALED(status)) << "the killed run failed to start its peer";
  Footprint left;
  std::string socket;
  // Three space-separated words: namespace, host link and socket path.
  std::istringstream(facts) >> left.namespaces.emplace_back() >> left.hostLink >> socket;
  left.sockets.push_back(socket);
  left.expectPresent();

  // The dead child's flock is gone, so this start sweeps its slot's record and removes what it
  // lists.
  auto next = Peer::start(generateKeyPair());
  ASSERT_TRUE(next) << next.error().text;
  left.expectGone();
}

// A UDP socket on the root side of the veth, standing in for our engine.
class HostSocket {
 public:
  explicit HostSocket(const std::string& address) {
    sockaddr_storage local{};
    socklen_t size;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&local);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&local);
    // The family is chosen by which form inet_pton accepts; port 0 lets the kernel pick, and
    // getsockname reads the chosen port back.
    if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
      size = sizeof *v4;
    } else {
      inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr);
      v6->sin6_family = AF_INET6;
      size = sizeof *v6;
    }
    fd_ = socket(local.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    bind(fd_, reinterpret_cast<sockaddr*>(&local), size);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &size);
    port_ = ntohs(local.ss_family == AF_INET ? v4->sin_port : v6->sin6_port);
    timeval wait{5, 0};
    // With a five-second receive timeout, receive() returns an empty string instead of blocking
    // when nothing arrives.
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  }
  ~HostSocket() { close(fd_); }
  HostSocket(const HostSocket&) = delete;
  HostSocket& operator=(const HostSocket&) = delete;

  std::uint16_t port() const { return port_; }
  std::string receive() {
    char datagram[2048];
    ssize_t n = recv(fd_, datagram, sizeof datagram, 0);
    return n > 0 ? std::string(datagram, static_cast<std::size_t>(n)) : std::string();
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// The parameter is true for IPv6 as the outer family.
class PeerEndpointTest : public testing::TestWithParam<bool> {};

// The peer initiates to the endpoint we set, over either outer family, and
// still does after a restart: our socket receives its handshake initiation.
TEST_P(PeerEndpointTest, PeerInitiatesToOurEndpointAfterRestart) {
  VORN_REQUIRE_TESTBED();
  const bool overIpv6 = GetParam();
  auto peer = Peer::start(generateKeyPair());
  ASSERT_TRUE(peer) << peer.error().text;
  HostSocket ours(overIpv6 ? (*peer)->hostAddressV6() : (*peer)->hostAddressV4());
  ASSERT_NE(ours.port(), 0);
  // An IPv6 literal is bracketed so the port can follow it.
  const std::string host = overIpv6 ? "[" + (*peer)->hostAddressV6() + "]" : (*peer)->hostAddressV4();
  ASSERT_TRUE((*peer)->setPeerEndpoint(host + ":" + std::to_string(ours.port())));

  const std::uint16_t port = (*peer)->listenPort();
  // The listen port must survive the restart, or the endpoint we set would no longer match the
  // peer.
  ASSERT_TRUE((*peer)->restartWireguard());
  EXPECT_EQ((*peer)->listenPort(), port);

  (*peer)->exec("ping -c 1 -W 0.2 " + (*peer)->ourInnerV4() + " >/dev/null");
  std::string initiation = ours.receive();
  // A WireGuard handshake initiation is 148 bytes and begins with message type 1.
  ASSERT_EQ(initiation.size(), 148u) << "a handshake initiation";
  EXPECT_EQ(initiation[0], 1);
}

INSTANTIATE_TEST_SUITE_P(Families, PeerEndpointTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& c) { return c.param ? "IPv6" : "IPv4"; });

// A UDP echo on loopback stands for the peer behind the forwarder.
class LoopbackEcho {
 public:
  LoopbackEcho() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    // Port 0 makes the kernel choose a free loopback port, read back through getsockname.
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t size = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      char buffer[2048];
      sockaddr_in from{};
      socklen_t fromSize = sizeof from;
      ssize_t n;
      // Echoes until recvfrom returns 0 or an error, which the destructor's shutdown brings about.
      while ((n = recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromSize)) > 0)
        sendto(fd_, buffer, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fromSize);
    });
  }
  ~LoopbackEcho() {
    shutdown(fd_, SHUT_RDWR);  // ends the blocking receive
    // Joined before the close, so the thread never works on a closed descriptor.
    thread_.join();
    close(fd_);
  }
  LoopbackEcho(const LoopbackEcho&) = delete;
  LoopbackEcho& operator=(const LoopbackEcho&) = delete;

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  static sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

struct Exchange {
  int received = 0;
  std::chrono::steady_clock::duration firstAfter{};
};

// Sends `count` datagrams through the forwarder and collects the echoes until
// none has come for a while.
Exchange exchange(const UdpForwarder& forwarder, int count) {
  const std::string front = forwarder.address();
  sockaddr_in to = LoopbackEcho::loopback(static_cast<std::uint16_t>(std::stoi(front.substr(front.rfind(':') + 1))));
  int client = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Collection ends once 400 ms pass without an echo, which also bounds the delays the cases can
  // use.
  timeval wait{0, 400000};
  setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  Exchange result;
  auto sent = std::chrono::steady_clock::now();
  for (int k = 0; k < count; ++k) sendto(client, "datagram", 8, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  char buffer[64];
  while (recv(client, buffer, sizeof buffer, 0) == 8)
    if (result.received++ == 0) result.firstAfter = std::chrono::steady_clock::now() - sent;
  close(client);
  return result;
}

struct ForwarderCase {
  const char* name;
  std::chrono::milliseconds delay;
  double loss;
  int sent;
  int minReceived;
  int maxReceived;
};

// Lets gtest print a case by its name instead of its bytes.
void PrintTo(const ForwarderCase& c, std::ostream* out) { *out << c.name; }

class UdpForwarderTest : public testing::TestWithParam<ForwarderCase> {};

TEST_P(UdpForwarderTest, DelaysAndDrops) {
  const ForwarderCase c = GetParam();
  LoopbackEcho echo;
  auto forwarder = UdpForwarder::start(echo.address(), c.delay, c.loss);
  ASSERT_TRUE(forwarder) << forwarder.error().text;

  Exchange result = exchange(**forwarder, c.sent);
  EXPECT_GE(result.received, c.minReceived);
  EXPECT_LE(result.received, c.maxReceived);
  if (result.received > 0) {
    EXPECT_GE(result.firstAfter, 2 * c.delay) << "held in each direction";
  }
  const auto out = (*forwarder)->towardTarget(), back = (*forwarder)->towardClient();
  // Every datagram sent is either forwarded to the echo or dropped on the way out.
  EXPECT_EQ(out.forwarded + out.dropped, static_cast<std::uint64_t>(c.sent));
  EXPECT_EQ(back.forwarded, static_cast<std::uint64_t>(result.received));
  // Each echo of a forwarded datagram is forwarded back or dropped, and only those forwarded back
  // are received.
  EXPECT_EQ(back.forwarded + back.dropped, out.forwarded);
}

// At 0.5 in each direction about a quarter of the datagrams come back; all or
// none of 200 has a chance below 2^-80.
INSTANTIATE_TEST_SUITE_P(Cases, UdpForwarderTest,
                         testing::Values(ForwarderCase{"Immediate", 0ms, 0.0, 20, 20, 20},
                                         ForwarderCase{"Delayed", 50ms, 0.0, 20, 20, 20},
                                         ForwarderCase{"HalfLostEachWay", 0ms, 0.5, 200, 1, 199},
                                         ForwarderCase{"AllLost", 10ms, 1.0, 20, 0, 0}),
                         [](const testing::TestParamInfo<ForwarderCase>& c) { return c.param.name; });

TEST(UdpForwarderSettingsTest, ChangesApplyToLaterDatagrams) {
  LoopbackEcho echo;
  auto forwarder = UdpForwarder::start(echo.address(), 0ms, 1.0);
  ASSERT_TRUE(forwarder) << forwarder.error().text;
  // With a loss rate of 1.0 nothing gets through.
  EXPECT_EQ(exchange(**forwarder, 5).received, 0);
  (*forwarder)->setLossRate(0);
  (*forwarder)->setDelay(40ms);
  Exchange result = exchange(**forwarder, 5);
  EXPECT_EQ(result.received, 5);
  // 40 ms each way gives at least 80 ms, showing the new delay applies to datagrams after the
  // change.
  EXPECT_GE(result.firstAfter, 80ms);
}

}  // namespace
}  // namespace vorn::testbed
