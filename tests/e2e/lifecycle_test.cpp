// The relay binary's own life against the reference peer: status, stop,
// idle exit with open tunnels and with slow forwarded transfers, a peer that
// never answers, a full descriptor table, and memory given back.
#include "e2e/process_figures.hpp"
#include "e2e/relay_process.hpp"
#include "testbed/require.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace vorn::e2e {
namespace {

using namespace std::chrono_literals;
constexpr std::uint16_t echoPort = 7008;

// An origin on 127.0.0.1 for one exchange whose bytes move slowly: it
// answers a GET with `pieces` pieces of a kilobyte, one every `gap`, and a
// POST with the number of body bytes it read.
class SlowOrigin {
 public:
  static constexpr std::size_t pieceSize = 1000;

  SlowOrigin(int pieces, std::chrono::milliseconds gap) : pieces_(pieces), gap_(gap) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listener_, 4);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &length);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~SlowOrigin() {
    shutdown(listener_, SHUT_RDWR);  // wakes an accept still waiting
    thread_.join();
    close(listener_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  void serve() {
    const int fd = accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    std::string in;
    char buf[4096];
    ssize_t n;
    while (in.find("\r\n\r\n") == std::string::npos && (n = read(fd, buf, sizeof buf)) > 0)
      in.append(buf, static_cast<std::size_t>(n));
    const std::size_t headEnd = in.find("\r\n\r\n") + 4;
    auto send = [fd](const std::string& bytes) { ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); };
    if (in.starts_with("POST")) {
      const auto lengthAt = in.find("Content-Length: ") + 16;
      const std::size_t expected = std::stoul(in.substr(lengthAt, in.find("\r\n", lengthAt) - lengthAt));
      std::size_t got = in.size() - headEnd;
      while (got < expected && (n = read(fd, buf, sizeof buf)) > 0) got += static_cast<std::size_t>(n);
      const std::string count = std::to_string(got);
      send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(count.size()) + "\r\n\r\n" + count);
    } else {
      send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(pieces_ * pieceSize) + "\r\n\r\n");
      for (int i = 0; i < pieces_; ++i) {
        std::this_thread::sleep_for(gap_);
        send(std::string(pieceSize, 'a'));
      }
    }
    readRest(fd);
    close(fd);
  }
  static void readRest(int fd) {
    char buf[4096];
    while (read(fd, buf, sizeof buf) > 0) {
    }
  }

  int pieces_;
  std::chrono::milliseconds gap_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

class Lifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    VORN_REQUIRE_TESTBED();
    auto peer = testbed::Peer::start(ours_, {.ipv6 = false});
    ASSERT_TRUE(peer) << peer.error().text;
    peer_ = std::move(*peer);
    auto echo = peer_->spawnTcpEcho(echoPort);
    ASSERT_TRUE(echo) << echo.error().text;
    echo_ = std::move(*echo);
  }

  RelayOptions options(std::int64_t idleSeconds) const {
    RelayOptions o;
    o.addresses = {peer_->ourInnerV4()};
    o.peerPublicKey = peer_->peerKeys().publicBase64;
    o.endpoint = peer_->endpoint();
    o.allowedIPs = {peer_->innerPrefixV4()};
    o.idleSeconds = idleSeconds;
    return o;
  }
  std::string echoTarget() const { return peer_->peerInnerV4() + ":" + std::to_string(echoPort); }

  testbed::KeyPair ours_ = testbed::generateKeyPair();
  std::unique_ptr<testbed::Peer> peer_;
  std::unique_ptr<testbed::Process> echo_;
};

TEST_F(Lifecycle, ReplyStatusAndStop) {
  auto relay = RelayProcess::launch(ours_, options(0));
  ASSERT_NE(relay->port(), 0) << relay->reply();
  EXPECT_EQ(relay->reply(), "{\"pid\":" + std::to_string(relay->pid()) + ",\"port\":" + std::to_string(relay->port()) + "}");
  EXPECT_EQ(relay->child().readRest(100ms), "");  // standard output ends after the reply
  auto t = relay->connect(echoTarget());
  ASSERT_TRUE(t.established);
  EXPECT_NE(relay->status().find("\"pid\":" + std::to_string(relay->pid()) + "}"), std::string::npos);

  testing::RawConnection stop(relay->port());
  stop.send("POST /__vorn-net/stop HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nProxy-Authorization: " +
            relay->credential() + "\r\n\r\n");
  EXPECT_EQ(relay->child().wait(10s), 0);
}

TEST_F(Lifecycle, IdleExitWithAQuietTunnelComesAtTheSameTickAsWithout) {
  auto bare = RelayProcess::launch(ours_, options(1));
  const auto bareLaunched = std::chrono::steady_clock::now();
  ASSERT_NE(bare->port(), 0) << bare->reply();
  auto quiet = RelayProcess::launch(ours_, options(1));
  const auto quietLaunched = std::chrono::steady_clock::now();
  ASSERT_NE(quiet->port(), 0) << quiet->reply();
  auto idleTunnel = quiet->connect(echoTarget());
  ASSERT_TRUE(idleTunnel.established);

  EXPECT_EQ(bare->child().wait(12s), 0);
  const auto bareLasted = std::chrono::steady_clock::now() - bareLaunched;
  EXPECT_EQ(quiet->child().wait(12s), 0);
  const auto quietLasted = std::chrono::steady_clock::now() - quietLaunched;
  // The close does not wait out the shutdown's 2 s deadline for the tunnel.
  EXPECT_LT(quietLasted, bareLasted + 1s) << "bare " << bareLasted.count() << " ns";
}

TEST_F(Lifecycle, BusyTunnelKeepsTheRelayAlive) {
  auto busy = RelayProcess::launch(ours_, options(2));
  ASSERT_NE(busy->port(), 0) << busy->reply();
  auto t = busy->connect(echoTarget());
  ASSERT_TRUE(t.established);
  for (int i = 0; i < 20; ++i) {
    t.conn->send("x");
    EXPECT_EQ(t.conn->readExactly(1), "x");
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_EQ(busy->child().wait(10ms), std::nullopt);  // still running after 10 s with a 2 s limit
  t.conn->shutdownSend();
  EXPECT_EQ(busy->child().wait(15s), 0);
}

// Pieces move every half second for 9 s; with a 2 s limit the watch would
// end the relay at its 5 s tick if forwarded bytes were not activity.
constexpr int slowPieces = 18;
constexpr auto slowGap = 500ms;

TEST_F(Lifecycle, ASlowForwardedResponseArrivesWholePastTheIdleLimit) {
  SlowOrigin origin(slowPieces, slowGap);
  auto relay = RelayProcess::launch(ours_, options(2));
  ASSERT_NE(relay->port(), 0) << relay->reply();
  testing::RawConnection c(relay->port());
  c.send("GET http://" + origin.address() + "/slow HTTP/1.1\r\nHost: " + origin.address() +
         "\r\nProxy-Authorization: " + relay->credential() + "\r\n\r\n");
  auto response = c.readResponse(30s);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body.size(), slowPieces * SlowOrigin::pieceSize);
  EXPECT_EQ(response->body.find_first_not_of('a'), std::string::npos);
  // Once the transfer has ended, the relay falls idle and exits as usual.
  EXPECT_EQ(relay->child().wait(15s), 0);
}

TEST_F(Lifecycle, ASlowForwardedRequestBodyIsNotCutByTheIdleLimit) {
  SlowOrigin origin(0, 0ms);
  auto relay = RelayProcess::launch(ours_, options(2));
  ASSERT_NE(relay->port(), 0) << relay->reply();
  testing::RawConnection c(relay->port());
  c.send("POST http://" + origin.address() + "/upload HTTP/1.1\r\nHost: " + origin.address() +
         "\r\nContent-Length: " + std::to_string(slowPieces * SlowOrigin::pieceSize) +
         "\r\nProxy-Authorization: " + relay->credential() + "\r\n\r\n");
  for (int i = 0; i < slowPieces; ++i) {
    std::this_thread::sleep_for(slowGap);
    c.send(std::string(SlowOrigin::pieceSize, 'b'));
  }
  auto response = c.readResponse(30s);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, std::to_string(slowPieces * SlowOrigin::pieceSize));
  EXPECT_EQ(relay->child().wait(15s), 0);
}

// The confirmation leaves from the tunnel's thread before the proxy's
// thread hears the dial is done: a client that half-closes at once may be
// heard before that, and must not be taken for one that left.
TEST_F(Lifecycle, AHalfCloseRightAfterTheConfirmationIsPassedOn) {
  auto relay = RelayProcess::launch(ours_, options(0));
  ASSERT_NE(relay->port(), 0) << relay->reply();
  for (int i = 0; i < 200; ++i) {
    auto t = relay->connect(echoTarget(), "first-");
    ASSERT_TRUE(t.established) << i;
    t.conn->send("second");
    t.conn->shutdownSend();
    ASSERT_EQ(t.conn->readToEnd(20s), "first-second") << i;
  }
}

TEST_F(Lifecycle, SilentPeerLeavesDirectPathsWorking) {
  auto blackhole = testbed::UdpForwarder::start(peer_->endpoint(), 0ms, 1.0);  // drops everything
  ASSERT_TRUE(blackhole) << blackhole.error().text;
  RelayOptions o = options(0);
  o.endpoint = (*blackhole)->address();
  auto relay = RelayProcess::launch(ours_, o);
  ASSERT_NE(relay->port(), 0) << relay->reply();
  EXPECT_EQ(handshakeOf(relay->status()), 0);

  auto direct = relay->connect("127.0.0.1:" + std::to_string(relay->port()));  // the relay's own listener
  EXPECT_TRUE(direct.established);

  auto began = std::chrono::steady_clock::now();
  auto t = relay->connect(echoTarget());
  auto took = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(t.refusal);
  EXPECT_EQ(t.refusal->status, 502);
  EXPECT_TRUE(t.refusal->body.starts_with("vorn-net: ")) << t.refusal->body;
  EXPECT_GE(took, 29s);
  EXPECT_LT(took, 40s);
}

TEST_F(Lifecycle, RaisesItsOpenFileSoftLimitToTheHardLimit) {
  auto relay = RelayProcess::launch(ours_, options(0));
  ASSERT_NE(relay->port(), 0) << relay->reply();
  rlimit files{};
  ASSERT_EQ(prlimit(relay->pid(), RLIMIT_NOFILE, nullptr, &files), 0);
  EXPECT_EQ(files.rlim_cur, files.rlim_max);
}

TEST_F(Lifecycle, AFullDescriptorTableNeitherSpinsNorStarvesANewClient) {
  auto relay = RelayProcess::launch(ours_, options(0));
  ASSERT_NE(relay->port(), 0) << relay->reply();
  // The reply channel's close is the relay's last change to its table before
  // clients come; counting before it could see one descriptor too many.
  EXPECT_EQ(relay->child().readRest(10s), "");
  constexpr rlim_t limit = 64;
  const rlimit low{limit, limit};
  ASSERT_EQ(prlimit(relay->pid(), RLIMIT_NOFILE, &low, nullptr), 0);

  // Clients that had their 407 and stay kept alive, one after another until
  // the relay's table is full.
  const std::string refused = "GET /__vorn-net/status HTTP/1.1\r\nHost: x\r\n\r\n";
  std::vector<std::unique_ptr<testing::RawConnection>> idle;
  while (openFilesOf(relay->pid()) < limit && idle.size() < limit) {
    idle.push_back(std::make_unique<testing::RawConnection>(relay->port()));
    idle.back()->send(refused);
    auto answer = idle.back()->readResponse(10s);
    ASSERT_TRUE(answer) << "client " << idle.size() << " was not answered before the table was full";
    ASSERT_EQ(answer->status, 407);
  }
  ASSERT_EQ(openFilesOf(relay->pid()), limit);
  // With the table full the relay's next accept fails at once, though nobody
  // waits: that alone closes no one.
  EXPECT_FALSE(idle[0]->closedByPeer(300ms));
  EXPECT_EQ(openFilesOf(relay->pid()), limit);
  // Standard output is held by /dev/null, never by a client's socket.
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(relay->pid()) + "/fd/1"), "/dev/null");

  // New clients are served while the table stays full and none of the idle
  // ones has left: each takes the place of the longest idle.
  const auto wallBegan = std::chrono::steady_clock::now();
  const auto cpuBegan = cpuTimeOf(relay->pid());
  testing::RawConnection stranger(relay->port());
  stranger.send(refused);
  auto refusal = stranger.readResponse(10s);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->status, 407);
  testing::RawConnection fresh(relay->port());
  fresh.send("GET /__vorn-net/status HTTP/1.1\r\nHost: x\r\nProxy-Authorization: " + relay->credential() + "\r\n\r\n");
  auto answer = fresh.readResponse(10s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  // The two longest idle made room. The relay files a client as idle once
  // its answer is out, which on a loaded machine may come just after the
  // next client was accepted: neighbours may swap places.
  auto closedAmong = [&idle](std::size_t from, std::size_t to) {
    std::size_t closed = 0;
    for (std::size_t i = from; i < to; ++i) closed += idle[i]->closedByPeer(0ms) ? 1 : 0;
    return closed;
  };
  const auto closesDue = std::chrono::steady_clock::now() + 5s;
  while (closedAmong(0, 3) < 2 && std::chrono::steady_clock::now() < closesDue) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(closedAmong(0, 3), 2u);
  EXPECT_EQ(closedAmong(3, idle.size()), 0u);

  // And it stays off the CPU, the table still full.
  std::this_thread::sleep_for(2s);
  const auto cpu = cpuTimeOf(relay->pid()) - cpuBegan;
  const auto wall = std::chrono::steady_clock::now() - wallBegan;
  RecordProperty("cpu_ms_over_2s_at_file_limit", static_cast<int>(cpu.count()));
  EXPECT_LT(cpu, wall * 3 / 10) << "CPU " << cpu.count() << " ms at the file limit";
  EXPECT_EQ(openFilesOf(relay->pid()), limit);
}

TEST_F(Lifecycle, MemoryGoesBackOnceManyTunnelsHaveClosed) {
  if (sanitizerOwnsTheHeap) GTEST_SKIP() << "the sanitizer's allocator keeps freed memory in quarantine and ignores trims";
  auto relay = RelayProcess::launch(ours_, options(0));
  ASSERT_NE(relay->port(), 0) << relay->reply();
  const std::string confirmation = "HTTP/1.1 200 Connection Established\r\n\r\n";
  // Rounds of tunnels held open together, each carrying a byte there and
  // back. They are opened one after another: the echo server's listen queue
  // is short, and a burst of dials would wait out SYN retransmissions.
  auto round = [&](int tunnels) {
    std::vector<std::unique_ptr<testing::RawConnection>> open;
    int echoed = 0;
    for (int i = 0; i < tunnels; ++i) {
      open.push_back(std::make_unique<testing::RawConnection>(relay->port()));
      open.back()->send("CONNECT " + echoTarget() + " HTTP/1.1\r\nHost: " + echoTarget() +
                        "\r\nProxy-Authorization: " + relay->credential() + "\r\n\r\nx");
      echoed += open.back()->readExactly(confirmation.size() + 1, 30s) == confirmation + "x";
    }
    return echoed;
  };
  ASSERT_EQ(round(1), 1);  // what the first tunnel sets up for good is part of the start
  // Anonymous memory is what the allocator holds; the rest of the resident
  // set is the program's own pages, which the load touched and the system
  // may drop whenever it likes.
  const std::size_t startKiB = statusFieldOf(relay->pid(), "RssAnon");
  const std::size_t startResidentKiB = statusFieldOf(relay->pid(), "VmRSS");
  const auto cpuBegan = cpuTimeOf(relay->pid());
  constexpr int rounds = 8, perRound = 250;
  for (int i = 0; i < rounds; ++i) ASSERT_EQ(round(perRound), perRound);
  const auto cpu = cpuTimeOf(relay->pid()) - cpuBegan;
  const std::size_t peakKiB = statusFieldOf(relay->pid(), "RssAnon");
  const std::size_t peakResidentKiB = statusFieldOf(relay->pid(), "VmRSS");

  // Given back within the watch's next quiet ticks. What stays is about
  // 3 MiB of live state and pages that scattered small blocks still hold.
  constexpr std::size_t slackKiB = 4 * 1024;
  const auto quietCpuBegan = cpuTimeOf(relay->pid());
  const auto givenBy = std::chrono::steady_clock::now() + 20s;
  std::size_t nowKiB = statusFieldOf(relay->pid(), "RssAnon");
  while (nowKiB > startKiB + slackKiB && std::chrono::steady_clock::now() < givenBy) {
    std::this_thread::sleep_for(200ms);
    nowKiB = statusFieldOf(relay->pid(), "RssAnon");
  }
  RecordProperty("anon_start_kib", static_cast<int>(startKiB));
  RecordProperty("anon_peak_kib", static_cast<int>(peakKiB));
  RecordProperty("anon_after_kib", static_cast<int>(nowKiB));
  RecordProperty("rss_start_kib", static_cast<int>(startResidentKiB));
  RecordProperty("rss_peak_kib", static_cast<int>(peakResidentKiB));
  RecordProperty("rss_after_kib", static_cast<int>(statusFieldOf(relay->pid(), "VmRSS")));
  RecordProperty("cpu_ms_for_tunnels", static_cast<int>(cpu.count()));
  RecordProperty("cpu_ms_while_quiet", static_cast<int>((cpuTimeOf(relay->pid()) - quietCpuBegan).count()));
  EXPECT_LE(nowKiB, startKiB + slackKiB) << "started at " << startKiB << " KiB, peaked at " << peakKiB << " KiB";
}

}  // namespace
}  // namespace vorn::e2e
