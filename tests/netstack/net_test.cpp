// Networks without a peer: creation rules, closing, and memory over many
// networks. Outbound packets go nowhere, or back into the same network.
#include "base/event_loop_thread.hpp"
#include "netstack/net.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <malloc.h>

#include <future>
#include <memory>

namespace vorn::netstack {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Dereferences the parse result unchecked, so it is used only with literal addresses that parse.
IpAddress ip(const char* text) { return *IpAddress::parse(text); }
// A negative duration gives a deadline already past, which the "past deadline" case relies on.
Deadline in(std::chrono::steady_clock::duration d) { return std::chrono::steady_clock::now() + d; }

class NetTest : public ::testing::Test {
 protected:
  // Runs the coroutine on the client loop and blocks the test thread until it finishes, returning
  // its result.
  template <class T>
  T run(asio::awaitable<T> work) {
    return asio::co_spawn(client.executor(), std::move(work), asio::use_future).get();
  }
  EventLoopThread tunnel;
  EventLoopThread client;
};

// Each case either creates a network or fails with an error text containing the given fragment.
TEST_F(NetTest, CreationChecksAddressesAndMtu) {
  const struct {
    const char* name;
    std::vector<IpAddress> local;
    int mtu;
    const char* error;  // nullptr: created
  } cases[] = {
      {"IPv4 and IPv6", {ip("10.0.0.2"), ip("fd00:1::2")}, 1420, nullptr},
      {"two IPv4 addresses", {ip("10.0.0.2"), ip("10.0.1.2")}, 1420, nullptr},
      {"IPv4 only at 576", {ip("10.0.0.2")}, 576, nullptr},
      {"no address", {}, 1420, "at least one local address"},
      {"IPv6 below 1280", {ip("fd00:1::2")}, 1279, "MTU 1279"},
      {"IPv4 below 576", {ip("10.0.0.2")}, 575, "MTU 575"},
      {"above 65535", {ip("10.0.0.2")}, 65536, "MTU 65536"},
      {"nine IPv6 addresses",
       {ip("fd00::1"), ip("fd00::2"), ip("fd00::3"), ip("fd00::4"), ip("fd00::5"), ip("fd00::6"), ip("fd00::7"),
        ip("fd00::8"), ip("fd00::9")},
       1420,
       "at most 8 IPv6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto net = Net::Create(tunnel.executor(), c.local, {}, c.mtu);
    if (c.error == nullptr) {
      // A created network is closed at once, since only one may be open and the next case would
      // otherwise fail with "still open".
      ASSERT_TRUE(net) << net.error().text;
      (*net)->Close();
    } else {
      ASSERT_FALSE(net);
      EXPECT_NE(net.error().text.find(c.error), std::string::npos) << net.error().text;
    }
  }
}

TEST_F(NetTest, OneNetworkAtATime) {
  auto first = Net::Create(tunnel.executor(), {ip("10.0.0.2")}, {}, 1420);
  ASSERT_TRUE(first);
  auto second = Net::Create(tunnel.executor(), {ip("10.0.0.3")}, {}, 1420);
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().text.find("still open"), std::string::npos);
  (*first)->interface()->close();  // the engine's way of closing it
  // Closing the interface alone frees the slot for a new network.
  EXPECT_TRUE(Net::Create(tunnel.executor(), {ip("10.0.0.3")}, {}, 1420));
}

TEST_F(NetTest, DialsFailClearlyWithoutAPeer) {
  // Packets loop back into the network itself, which has no listener.
  auto created = Net::Create(tunnel.executor(), {ip("10.0.0.2"), ip("10.0.0.3"), ip("fd00:1::2")}, {}, 1420);
  ASSERT_TRUE(created);
  auto net = *created;
  // The sink holds the interface weakly, so a delivery posted after the interface is gone does
  // nothing.
  std::weak_ptr<PacketInterface> weak = net->interface();
  net->interface()->setOutboundSink([this, weak](std::span<const std::uint8_t> packet) {
    // Delivery happens later on the tunnel loop, so the post carries its own copy of the bytes
    // rather than the span.
    asio::post(tunnel.executor(), [weak, copy = std::vector<std::uint8_t>(packet.begin(), packet.end())] {
      if (auto interface = weak.lock()) interface->deliverInbound(copy);
    });
  });
  const struct {
    const char* name;
    IpAddress address;
    Deadline deadline;
    const char* error;
  } cases[] = {
      {"refused", ip("10.0.0.3"), in(5s), "10.0.0.3:80 through the tunnel: connection refused"},
      {"unanswered", ip("10.9.9.9"), in(300ms), "10.9.9.9:80 through the tunnel: deadline exceeded"},
      {"past deadline", ip("10.0.0.3"), in(-1s), "deadline exceeded"},
      {"IPv4-mapped", ip("::ffff:10.0.0.3"), in(5s), "connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = run(net->DialTCP(c.address, 80, c.deadline));
    ASSERT_FALSE(conn);
    EXPECT_NE(conn.error().text.find(c.error), std::string::npos) << conn.error().text;
  }
  auto noV6 = Net::Create(tunnel.executor(), {ip("10.0.0.2")}, {}, 1420);
  EXPECT_FALSE(noV6);  // still one network at a time
  net->Close();
  auto v4Only = Net::Create(tunnel.executor(), {ip("10.0.0.2")}, {}, 1420);
  ASSERT_TRUE(v4Only);
  // The network has no IPv6 address, so an IPv6 destination fails before any packet is sent.
  auto conn = run((*v4Only)->DialTCP(ip("fd00:1::3"), 80, in(1s)));
  ASSERT_FALSE(conn);
  EXPECT_NE(conn.error().text.find("no IPv6 address"), std::string::npos) << conn.error().text;
  // The network was created with an empty DNS server list.
  auto lookup = run((*v4Only)->LookupHost("host.example", in(1s)));
  ASSERT_FALSE(lookup);
  EXPECT_NE(lookup.error().text.find("no DNS servers"), std::string::npos) << lookup.error().text;
}

std::size_t heapInUse() {
  // Hands freed memory back first, so the two counters show memory in use, not memory held by the
  // allocator.
  malloc_trim(0);
  const auto info = mallinfo2();
  // Bytes in use in the arena plus bytes in mmapped blocks.
  return info.uordblks + info.hblkhd;
}

// Ten cycles before the first measurement keep allocations made on first use out of the growth.
TEST_F(NetTest, AHundredNetworksLeaveNoMemoryBehind) {
  auto cycle = [&] {
    auto net = Net::Create(tunnel.executor(), {ip("10.0.0.2"), ip("fd00:1::2")}, {ip("10.0.0.53")}, 1420);
    ASSERT_TRUE(net);
    // A dial and a lookup pending when the network closes: each is under way
    // once its first packet (the SYN, the query) has left.
    auto bothSent = std::make_shared<std::promise<void>>();
    auto watch = [bothSent, tcp = false, udp = false](std::span<const std::uint8_t> packet) mutable {
      // Byte 9 is the IPv4 protocol field (6 is TCP, 17 is UDP). Once both are seen, later packets
      // return early, so the promise is set exactly once; a second set would throw.
      if (packet.size() < 20 || (packet[0] >> 4) != 4 || (tcp && udp)) return;
      tcp = tcp || packet[9] == 6;
      udp = udp || packet[9] == 17;
      if (tcp && udp) bothSent->set_value();
    };
    (*net)->interface()->setOutboundSink(std::move(watch));
    // With no deadline, only Close can end the dial and the lookup.
    auto dial = asio::co_spawn(client.executor(), (*net)->DialTCP(ip("10.9.9.9"), 80, noDeadline), asio::use_future);
    auto lookup = asio::co_spawn(client.executor(), (*net)->LookupHost("host.example", noDeadline), asio::use_future);
    // Closing only after both first packets have left makes both pending at close.
    ASSERT_EQ(bothSent->get_future().wait_for(10s), std::future_status::ready);
    (*net)->Close();
    auto dialed = dial.get();
    ASSERT_FALSE(dialed);
    // A pending dial ends with an error mentioning "closed".
    EXPECT_NE(dialed.error().text.find("closed"), std::string::npos) << dialed.error().text;
    EXPECT_FALSE(lookup.get());
  };
  for (int i = 0; i < 10; ++i) cycle();
  const std::size_t warm = heapInUse();
  for (int i = 0; i < 90; ++i) cycle();
  const std::size_t after = heapInUse();
  // A leaked connection block or interface per network would show as ~100 KB or more.
  EXPECT_LT(after, warm + 64 * 1024) << "heap grew from " << warm << " to " << after;
}

}  // namespace
}  // namespace vorn::netstack
