// Hostile packets from a host behind the peer: malformed IP packets and TCP
// segments aimed into a live connection of the relay, written into the
// peer's WireGuard interface so that the peer encrypts them to the relay
// like any other traffic. The relay must stay up, keep its memory, and serve
// a fresh tunnel afterwards.
#include "e2e/relay_process.hpp"
#include "testbed/require.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <fstream>
#include <thread>

namespace vorn::e2e {
namespace {

using namespace std::chrono_literals;
constexpr std::uint16_t echoPort = 7011;
constexpr int rounds = 5;

// Resident memory of a process in KiB, or -1.
long residentKiB(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

TEST(Injection, MalformedPacketsIntoALiveConnectionLeaveTheRelayServing) {
  VORN_REQUIRE_TESTBED();
  const auto ours = testbed::generateKeyPair();
  auto peer = testbed::Peer::start(ours);
  ASSERT_TRUE(peer) << peer.error().text;
  auto echo = (*peer)->spawnTcpEcho(echoPort);
  ASSERT_TRUE(echo) << echo.error().text;
  RelayOptions o;
  o.name = "injection";
  o.addresses = {(*peer)->ourInnerV4() + "/24", (*peer)->ourInnerV6()};
  o.peerPublicKey = (*peer)->peerKeys().publicBase64;
  o.endpoint = (*peer)->endpoint();
  o.allowedIPs = {(*peer)->innerPrefixV4(), (*peer)->innerPrefixV6()};
  auto relay = RelayProcess::launch(ours, o);
  ASSERT_NE(relay->port(), 0) << relay->reply();
  const std::string target = (*peer)->peerInnerV4() + ":" + std::to_string(echoPort);

  // A live connection with data in flight both ways while the packets come.
  auto live = relay->connect(target);
  ASSERT_TRUE(live.established);
  std::atomic<bool> stop = false;
  std::atomic<std::size_t> echoed = 0;
  std::thread writer([&] {
    const std::string block(64 * 1024, 'd');
    while (!stop) live.conn->send(block);
  });
  std::thread reader([&] {
    while (!stop) echoed += live.conn->readExactly(64 * 1024, 1s).size();
  });
  const long before = residentKiB(relay->pid());

  const auto injected = (*peer)->exec("python3 " INJECT_PACKETS_SCRIPT " " + (*peer)->interfaceName() + " " +
                                      (*peer)->ourInnerV4() + " " + (*peer)->peerInnerV4() + " " +
                                      std::to_string(echoPort) + " " + (*peer)->ourInnerV6() + " " +
                                      (*peer)->peerInnerV6() + " " + std::to_string(rounds));
  stop = true;
  live.conn->shutdownSend();
  writer.join();
  reader.join();
  ASSERT_EQ(injected.status, 0) << injected.err;
  EXPECT_GT(std::stoi(injected.out), 0);
  EXPECT_GT(echoed.load(), 0u);

  // The tunnel delivers in order: once a fresh connection works, the relay
  // has been through everything injected before it.
  auto fresh = relay->connect(target, "after-");
  ASSERT_TRUE(fresh.established);
  fresh.conn->send("the-injection");
  fresh.conn->shutdownSend();
  EXPECT_EQ(fresh.conn->readToEnd(20s), "after-the-injection");

  EXPECT_EQ(kill(relay->pid(), 0), 0) << "the relay has ended";
  const long after = residentKiB(relay->pid());
  ASSERT_GT(before, 0);
  EXPECT_LT(after - before, 64 * 1024) << "resident KiB before " << before << ", after " << after;
}

}  // namespace
}  // namespace vorn::e2e
