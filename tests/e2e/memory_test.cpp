// What the relay holds for tunnels whose clients stop reading: each
// connection's receive window, not the whole of what its origin sends; and
// for tunnels that carried a transfer and went quiet: next to nothing.
#include "e2e/process_figures.hpp"
#include "e2e/relay_process.hpp"
#include "testbed/require.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

namespace vorn::e2e {
namespace {

using namespace std::chrono_literals;
constexpr std::uint16_t webPort = 8082;
constexpr std::uint16_t echoPort = 7009;

class Memory : public ::testing::Test {
 protected:
  void SetUp() override {
    VORN_REQUIRE_TESTBED();
    auto peer = testbed::Peer::start(ours_, {.ipv6 = false});
    ASSERT_TRUE(peer) << peer.error().text;
    peer_ = std::move(*peer);
    ASSERT_NE(mkdtemp(dir_), nullptr);
    // Sparse: the file server reads zeros without the disk holding them.
    for (const auto& [name, size] : {std::pair{"big.bin", std::uintmax_t{256} << 20}, std::pair{"small.bin", std::uintmax_t{1} << 20}}) {
      const std::string file = std::string(dir_) + "/" + name;
      std::ofstream{file};
      std::filesystem::resize_file(file, size);
    }
    auto web = peer_->spawnHttpServer(webPort, dir_);
    ASSERT_TRUE(web) << web.error().text;
    web_ = std::move(*web);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  RelayOptions options() const {
    RelayOptions o;
    o.addresses = {peer_->ourInnerV4()};
    o.peerPublicKey = peer_->peerKeys().publicBase64;
    o.endpoint = peer_->endpoint();
    o.allowedIPs = {peer_->innerPrefixV4()};
    return o;
  }
  std::string webTarget() const { return peer_->peerInnerV4() + ":" + std::to_string(webPort); }

  testbed::KeyPair ours_ = testbed::generateKeyPair();
  std::unique_ptr<testbed::Peer> peer_;
  std::unique_ptr<testbed::Process> web_;
  char dir_[32] = "/tmp/vorn-e2e-memory-XXXXXX";
};

TEST_F(Memory, DownloadsWhoseClientsReadNothingHoldLittle) {
  if (sanitizerOwnsTheHeap) GTEST_SKIP() << "the sanitizer's allocator keeps freed memory and adds its own";
  auto relay = RelayProcess::launch(ours_, options());
  ASSERT_NE(relay->port(), 0) << relay->reply();
  // One download read to the end first, so that what a first transfer sets
  // up for good (buffers, the session) is part of the start.
  const std::string request = "GET /small.bin HTTP/1.1\r\nHost: inside\r\n\r\n";
  {
    auto warm = relay->connect(webTarget(), request);
    ASSERT_TRUE(warm.established);
    auto response = warm.conn->readResponse(30s);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body.size(), std::size_t{1} << 20);
  }
  const std::size_t startKiB = statusFieldOf(relay->pid(), "RssAnon");

  // Twenty downloads of 256 MiB whose clients never read.
  constexpr int downloads = 20;
  const std::string whole = "GET /big.bin HTTP/1.1\r\nHost: inside\r\n\r\n";
  std::vector<RelayProcess::Tunnel> stalled;
  for (int i = 0; i < downloads; ++i) {
    stalled.push_back(relay->connect(webTarget(), whole));
    ASSERT_TRUE(stalled.back().established) << i;
  }
  // Held memory stops growing once every window is full: wait until it has
  // not grown for two seconds.
  std::size_t heldKiB = statusFieldOf(relay->pid(), "RssAnon");
  for (auto steadySince = std::chrono::steady_clock::now(), giveUp = steadySince + 60s;
       std::chrono::steady_clock::now() - steadySince < 2s && std::chrono::steady_clock::now() < giveUp;) {
    std::this_thread::sleep_for(200ms);
    const std::size_t now = statusFieldOf(relay->pid(), "RssAnon");
    if (now > heldKiB) steadySince = std::chrono::steady_clock::now();
    heldKiB = std::max(heldKiB, now);
  }
  const std::size_t addedKiB = heldKiB > startKiB ? heldKiB - startKiB : 0;
  RecordProperty("anon_start_kib", static_cast<int>(startKiB));
  RecordProperty("anon_added_kib", static_cast<int>(addedKiB));
  // Each window grows while the client's socket buffers still take bytes, so
  // the figure varies with timing: 9 to 18 MiB here, against 160 MiB and more
  // when every connection could fill an 8 MiB window.
  EXPECT_LT(addedKiB, std::size_t{24} << 10) << "from " << startKiB << " KiB";

  // They are stalled, not broken: one that starts reading gets its bytes.
  std::string head = stalled.front().conn->readExactly(4 << 20, 30s);
  EXPECT_EQ(head.size(), std::size_t{4} << 20);
}

TEST_F(Memory, TunnelsQuietAfterATransferHoldLittle) {
  if (sanitizerOwnsTheHeap) GTEST_SKIP() << "the sanitizer's allocator keeps freed memory and adds its own";
  auto echo = peer_->spawnTcpEcho(echoPort);
  ASSERT_TRUE(echo) << echo.error().text;
  auto relay = RelayProcess::launch(ours_, options());
  ASSERT_NE(relay->port(), 0) << relay->reply();
  const std::string target = peer_->peerInnerV4() + ":" + std::to_string(echoPort);
  // Each tunnel carries 4 MiB each way, in pieces sent and echoed back one
  // after another, and then stays open with nothing to carry.
  const std::string chunk(256 << 10, 'e');
  constexpr int chunksPerTunnel = 16;
  auto transfer = [&] {
    auto tunnel = relay->connect(target);
    EXPECT_TRUE(tunnel.established);
    for (int i = 0; i < chunksPerTunnel && tunnel.established; ++i) {
      tunnel.conn->send(chunk);
      if (tunnel.conn->readExactly(chunk.size(), 30s).size() != chunk.size()) {
        ADD_FAILURE() << "piece " << i << " did not come back";
        break;
      }
    }
    return tunnel;
  };
  // The first transfer sets up for good what every later one reuses.
  transfer();
  const std::size_t startKiB = statusFieldOf(relay->pid(), "RssAnon");

  constexpr int tunnels = 32;
  std::vector<RelayProcess::Tunnel> quiet;
  for (int i = 0; i < tunnels && !HasFailure(); ++i) quiet.push_back(transfer());
  ASSERT_FALSE(HasFailure());
  const std::size_t addedKiB = std::max(statusFieldOf(relay->pid(), "RssAnon"), startKiB) - startKiB;
  RecordProperty("anon_start_kib", static_cast<int>(startKiB));
  RecordProperty("anon_added_kib", static_cast<int>(addedKiB));
  // With a copy buffer kept for each direction of each tunnel, these 32
  // added about 12 MiB; without, about 2 MiB: the tunnels' own state and a
  // few spare pieces per proxy thread.
  EXPECT_LT(addedKiB, std::size_t{6} << 10) << "from " << startKiB << " KiB";

  // Quiet, not broken: a tunnel still carries what it is given.
  quiet.front().conn->send("again");
  EXPECT_EQ(quiet.front().conn->readExactly(5, 30s), "again");
}

}  // namespace
}  // namespace vorn::e2e
