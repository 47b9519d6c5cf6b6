// TCP through our engine to the Linux stack behind the reference peer.
#include "server.hpp"
#include "stream_protocol.hpp"
#include "tunnel.hpp"
#include "testbed/require.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <malloc.h>

#include <thread>

namespace vorn::netstack::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::awaitable;
using asio::use_awaitable;

#define REQUIRE_TESTBED() VORN_REQUIRE_TESTBED()

// Deadlines are absolute steady_clock times; in(20s) means twenty seconds from the call.
Deadline in(std::chrono::steady_clock::duration d) { return std::chrono::steady_clock::now() + d; }

class TcpTunnel : public ::testing::Test {
 protected:
  // A failed ASSERT here returns only from start, leaving tunnel or server empty; the failure is
  // still recorded.
  void start(TunnelOptions options = {}) {
    auto started = Tunnel::start(options);
    ASSERT_TRUE(started) << started.error().text;
    tunnel = std::move(*started);
    // The server runs in the tunnel's peer namespace, so it can start only once the tunnel is up.
    auto spawned = spawnStreamServer(tunnel->peer());
    ASSERT_TRUE(spawned) << spawned.error().text;
    server = std::move(*spawned);
  }

  Result<Conn> dial(const IpAddress& address, std::uint16_t port = streamPort, Deadline deadline = in(20s)) {
    // The dial coroutine is handed to tunnel->run, and its Result is what run returns.
    return tunnel->run(tunnel->net().DialTCP(address, port, deadline));
  }

  // Downloads and uploads `count` blocks of 1 MiB, comparing digests.
  void transferBothWays(const IpAddress& address, std::size_t count) {
    const Bytes block = randomBlock(1 << 20);
    // One digest serves both directions: download hashes what came back, and upload returns the
    // digest the server computed.
    const std::string expected = repeatedDigest(block, count);
    auto down = dial(address);
    ASSERT_TRUE(down) << down.error().text;
    Received received = tunnel->run(download(*down, block, count));
    // A clean end is eof, the server closing after the last block.
    EXPECT_EQ(received.error, asio::error::eof) << received.error.message();
    EXPECT_EQ(received.bytes, count * block.size());
    EXPECT_EQ(received.digest, expected);

    auto up = dial(address);
    ASSERT_TRUE(up) << up.error().text;
    // Example: count 64 expects the digest followed by " 67108864\n".
    EXPECT_EQ(tunnel->run(upload(*up, block, count)), expected + " " + std::to_string(count * block.size()) + "\n");
  }

  std::unique_ptr<Tunnel> tunnel;
  std::unique_ptr<testbed::Process> server;
};

TEST_F(TcpTunnel, MovesQuarterGibibyteEachWayIntactOverBothFamilies) {
  REQUIRE_TESTBED();
  start();
  // 256 blocks of 1 MiB is a quarter gibibyte in each direction.
  transferBothWays(tunnel->peerV4(), 256);
  transferBothWays(tunnel->peerV6(), 256);
}

TEST_F(TcpTunnel, HalfCloseInEitherDirectionDeliversEveryByte) {
  REQUIRE_TESTBED();
  start();
  const Bytes block = randomBlock(100'000);
  for (const IpAddress& address : {tunnel->peerV4(), tunnel->peerV6()}) {
    SCOPED_TRACE(address.toString());
    // We finish sending first: the server still answers after our FIN.
    auto ours = dial(address);
    ASSERT_TRUE(ours) << ours.error().text;
    // 30 blocks of 100000 bytes make the 3000000 in the answer.
    EXPECT_EQ(tunnel->run(upload(*ours, block, 30)), repeatedDigest(block, 30) + " 3000000\n");

    // The server finishes first: we read to its FIN, then send 3 MB more and close ours.
    const std::string token = "t" + std::to_string(address.size());
    auto theirs = dial(address);
    ASSERT_TRUE(theirs) << theirs.error().text;
    const Received received = tunnel->run([&]() -> awaitable<Received> {
      co_await writeText(*theirs, "H 100000 20 " + token + "\n");
      co_await writeAll(*theirs, block.data(), block.size());
      Received got = co_await readToEnd(*theirs);
      // These writes follow the server's FIN, so the Q answer shows whether they reached it after
      // its side had closed.
      if (auto error = co_await writeRepeated(*theirs, block, 30)) got.error = error;
      theirs->closeWrite();
      co_return got;
    }());
    EXPECT_EQ(received.error, asio::error::eof);
    EXPECT_EQ(received.digest, repeatedDigest(block, 20));
    auto query = dial(address);
    ASSERT_TRUE(query) << query.error().text;
    const std::string answer = tunnel->run([&]() -> awaitable<std::string> {
      co_await writeText(*query, "Q " + token + "\n");
      co_return co_await readText(*query);
    }());
    EXPECT_EQ(answer, repeatedDigest(block, 30) + " 3000000\n");
  }
}

TEST_F(TcpTunnel, SmallWritesReportedDoneAtOnceArriveWholeBeforeTheFin) {
  REQUIRE_TESTBED();
  start();
  // Writes this small complete before lwIP holds their bytes. 12 MB of them
  // is more than the 8 MiB send buffer holds, so whenever the path falls
  // behind, writes go back to waiting for room.
  const Bytes small = randomBlock(1000);
  for (const IpAddress& address : {tunnel->peerV4(), tunnel->peerV6()}) {
    SCOPED_TRACE(address.toString());
    auto conn = dial(address);
    ASSERT_TRUE(conn) << conn.error().text;
    EXPECT_EQ(tunnel->run(upload(*conn, small, 12000)), repeatedDigest(small, 12000) + " 12000000\n");
  }
}

TEST_F(TcpTunnel, AWriterWaitsOutAReceiverThatStopsReading) {
  REQUIRE_TESTBED();
  start();
  // The server reads nothing for a second, so its window closes with our
  // bytes in flight; the writer must resume once it reads again.
  const Bytes block = randomBlock(1 << 20);
  auto conn = dial(tunnel->peerV4());
  ASSERT_TRUE(conn) << conn.error().text;
  // pauseSeconds 1 makes the command "U 1"; 24 blocks of 1 MiB are 25165824 bytes.
  EXPECT_EQ(tunnel->run(upload(*conn, block, 24, 1)), repeatedDigest(block, 24) + " 25165824\n");
}

TEST_F(TcpTunnel, TwoHundredConnectionsAtOnce) {
  REQUIRE_TESTBED();
  start();
  constexpr int connections = 200;
  const Bytes block = randomBlock(64 * 1024);
  const std::string expected = repeatedDigest(block, 8);
  // Atomic because the coroutines run on the client executor while the test thread only waits on
  // their futures.
  std::atomic<int> intact{0};
  std::vector<std::future<void>> done;
  for (int i = 0; i < connections; ++i) {
    // Odd i dials IPv4 and even i IPv6, so each family carries 100 connections.
    const IpAddress address = i % 2 ? tunnel->peerV4() : tunnel->peerV6();
    done.push_back(asio::co_spawn(
        tunnel->client(),
        [&, address]() -> awaitable<void> {
          auto conn = co_await tunnel->net().DialTCP(address, streamPort, in(30s));
          // A failed dial just leaves intact short, and the final count reports it.
          if (!conn) co_return;
          const Received received = co_await download(*conn, block, 8);
          if (received.error == asio::error::eof && received.digest == expected) ++intact;
        },
        asio::use_future));
  }
  for (auto& f : done) f.get();
  EXPECT_EQ(intact.load(), connections);
}

// Each of these connections is closed by our side first and so stays in
// TIME_WAIT; past the few that are kept, the oldest are dropped early while
// new dials, to the same peer port, go on working.
TEST_F(TcpTunnel, ManyConnectionsClosedByUsFirst) {
  REQUIRE_TESTBED();
  start();
  const Bytes block = randomBlock(1024);
  const std::string expected = repeatedDigest(block, 1) + " 1024\n";
  std::atomic<int> intact{0};
  for (int round = 0; round < 10; ++round) {
    std::vector<std::future<void>> done;
    for (int i = 0; i < 50; ++i) {
      done.push_back(asio::co_spawn(
          tunnel->client(),
          [&]() -> awaitable<void> {
            auto conn = co_await tunnel->net().DialTCP(tunnel->peerV4(), streamPort, in(30s));
            if (!conn) co_return;
            if (co_await upload(*conn, block, 1) == expected) ++intact;
            conn->close();
          },
          asio::use_future));
    }
    for (auto& f : done) f.get();
  }
  // 10 rounds of 50 connections.
  EXPECT_EQ(intact.load(), 500);
}

struct Unreachable {
  const char* name;
  bool v6;
  bool silent;  // else: a port nobody listens on
  const char* errorText;
};

TEST_F(TcpTunnel, RefusalAndSilenceEndWithClearErrors) {
  REQUIRE_TESTBED();
  start();
  const Unreachable cases[] = {
      {"refused over IPv4", false, false, "connection refused"},
      {"refused over IPv6", true, false, "connection refused"},
      {"silent over IPv4", false, true, "deadline exceeded"},
      {"silent over IPv6", true, true, "deadline exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const IpAddress address = c.silent ? (c.v6 ? tunnel->silentV6() : tunnel->silentV4())
                                       : (c.v6 ? tunnel->peerV6() : tunnel->peerV4());
    const auto started = std::chrono::steady_clock::now();
    // Port 7199, where nothing listens, with a deadline of 2 s.
    auto conn = dial(address, 7199, started + 2s);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(conn);
    EXPECT_NE(conn.error().text.find(c.errorText), std::string::npos) << conn.error().text;
    // The error text must also name the dialled address.
    EXPECT_NE(conn.error().text.find(address.toString()), std::string::npos) << conn.error().text;
    if (c.silent) {
      // Silence must run to the deadline before failing; refusal has no lower bound on time.
      EXPECT_GE(took, 2s);
    }
  }
}

TEST_F(TcpTunnel, CancellationEndsADialAtOnce) {
  REQUIRE_TESTBED();
  start();
  using namespace asio::experimental::awaitable_operators;
  const auto outcome = tunnel->run([&]() -> awaitable<int> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 300ms);
    auto first = co_await (tunnel->net().DialTCP(tunnel->silentV4(), streamPort, noDeadline) ||
                           timer.async_wait(asio::as_tuple(use_awaitable)));
    // Index 0 would be the dial, 1 the timer.
    co_return static_cast<int>(first.index());
  }());
  EXPECT_EQ(outcome, 1);  // the timer won and the dial let go
}

TEST_F(TcpTunnel, ConnectionsFailCleanlyOnceTheNetworkCloses) {
  REQUIRE_TESTBED();
  start();
  auto conn = dial(tunnel->peerV4());
  ASSERT_TRUE(conn) << conn.error().text;
  auto pendingRead = asio::co_spawn(tunnel->client(), readToEnd(*conn), asio::use_future);
  // The pause lets the read start waiting before the network closes under it.
  std::this_thread::sleep_for(100ms);
  tunnel->net().Close();
  // Closing twice is part of the test: the second call must leave the outcome below unchanged.
  tunnel->net().Close();
  EXPECT_EQ(pendingRead.get().error, asio::error::network_down);
  // A write on the old connection must fail; the returned error code is true when set.
  EXPECT_TRUE(tunnel->run(writeText(*conn, "U\n")));
  auto later = dial(tunnel->peerV4());
  ASSERT_FALSE(later);
  EXPECT_NE(later.error().text.find("closed"), std::string::npos) << later.error().text;
  auto lookup = tunnel->run(tunnel->net().LookupHost("example.vorn.test", in(1s)));
  EXPECT_FALSE(lookup);
  // The connection outlives the network and its Net object.
  tunnel->dropNetwork();
  // After dropNetwork, a read on the surviving connection still completes, with an error.
  EXPECT_TRUE(tunnel->run(readToEnd(*conn)).error);
  conn->close();
  *conn = Conn();
}

struct PathCase {
  const char* name;
  std::chrono::milliseconds oneWayDelay;
  double lossRate;
};

// gtest prints parameters with PrintTo, so failures show the case name.
void PrintTo(const PathCase& path, std::ostream* out) { *out << path.name; }

class TcpOverBadPath : public TcpTunnel, public ::testing::WithParamInterface<PathCase> {};

TEST_P(TcpOverBadPath, SixtyFourMebibytesArriveIntactEachWay) {
  REQUIRE_TESTBED();
  // The delay applies each way, so 20 ms makes the 40 ms round trip of the case name.
  start({.oneWayDelay = GetParam().oneWayDelay, .lossRate = GetParam().lossRate});
  transferBothWays(tunnel->peerV4(), 64);
}

// The lambda turns each case's name into its test name suffix.
INSTANTIATE_TEST_SUITE_P(Paths, TcpOverBadPath,
                         ::testing::Values(PathCase{"Delay40msRoundTrip", 20ms, 0},
                                           PathCase{"OnePercentLoss", 1ms, 0.01}, PathCase{"FivePercentLoss", 1ms, 0.05}),
                         [](const ::testing::TestParamInfo<PathCase>& path) { return std::string(path.param.name); });

std::size_t heapInUse() {
  // Trims first, then sums bytes handed out from the arenas (uordblks) and from mmap'd blocks
  // (hblkhd), leaving out free memory the allocator keeps.
  malloc_trim(0);
  const auto info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

TEST_F(TcpTunnel, TenThousandConnectionsLeaveNoMemoryBehind) {
  REQUIRE_TESTBED();
  start();
  // A 16-byte block keeps each transfer tiny, so the heap measurement is about per-connection
  // state.
  const Bytes block = randomBlock(16);
  auto batch = [&](int connections) {
    std::atomic<int> intact{0};
    std::vector<std::future<void>> done;
    for (int i = 0; i < connections; ++i) {
      done.push_back(asio::co_spawn(
          tunnel->client(),
          [&]() -> awaitable<void> {
            auto conn = co_await tunnel->net().DialTCP(tunnel->peerV4(), streamPort, in(30s));
            if (!conn) co_return;
            if ((co_await download(*conn, block, 1)).bytes == block.size()) ++intact;
            conn->close();
          },
          asio::use_future));
    }
    for (auto& f : done) f.get();
    return intact.load();
  };
  int intact = 0;
  // The first 1000 connections run before the baseline, so one-time growth falls inside it.
  for (int round = 0; round < 10; ++round) intact += batch(100);
  std::this_thread::sleep_for(500ms);  // our last ACKs of the peers' FINs
  const std::size_t warm = heapInUse();
  // 9000 more connections, measured against the warm baseline.
  for (int round = 0; round < 90; ++round) intact += batch(100);
  std::this_thread::sleep_for(500ms);
  const std::size_t after = heapInUse();
  // 100 batches of 100 connections in all.
  EXPECT_EQ(intact, 10'000);
  // A leak of even 64 bytes per connection would show as 576 KB.
  EXPECT_LT(after, warm + 256 * 1024) << "heap grew from " << warm << " to " << after;
}

}  // namespace
}  // namespace vorn::netstack::testing
