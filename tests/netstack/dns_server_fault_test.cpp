// Lookups against a DNS server that answers at once with what cannot be
// used, or that cannot be reached at all: the server is given up, not asked
// again and again until the deadline.
#include "base/event_loop_thread.hpp"
#include "netstack/net.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>

namespace vorn::netstack {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using Packet = std::vector<std::uint8_t>;

IpAddress ip(const char* text) { return *IpAddress::parse(text); }

// The server's answer to an IPv4 UDP query: the query's id, made into
// something the resolver cannot use.
using Answer = Packet (*)(std::span<const std::uint8_t> query);

Packet reply(std::span<const std::uint8_t> query, std::uint8_t flags, std::size_t extra) {
  Packet dns{query[0], query[1], flags, 0, 0, 1, 0, 1, 0, 0, 0, 0};  // one question, one answer, neither there
  dns.resize(dns.size() + extra, 0xc0);  // compression pointers to nowhere
  return dns;
}

// Wraps a DNS message from 10.0.0.53:53 to the query's source. Checksums are
// not checked: the tunnel authenticates.
Packet udpFromServer(std::span<const std::uint8_t> queryPacket, const Packet& dns) {
  const std::size_t ipHeader = (queryPacket[0] & 0x0f) * 4u;
  Packet packet(ipHeader + 8 + dns.size(), 0);
  std::copy_n(queryPacket.begin(), ipHeader, packet.begin());
  const std::size_t total = packet.size();
  packet[2] = static_cast<std::uint8_t>(total >> 8), packet[3] = static_cast<std::uint8_t>(total);
  std::copy_n(queryPacket.begin() + 16, 4, packet.begin() + 12);  // to the querier
  std::copy_n(queryPacket.begin() + 12, 4, packet.begin() + 16);
  packet[ipHeader] = queryPacket[ipHeader + 2], packet[ipHeader + 1] = queryPacket[ipHeader + 3];
  packet[ipHeader + 2] = queryPacket[ipHeader], packet[ipHeader + 3] = queryPacket[ipHeader + 1];
  const std::size_t udpLength = 8 + dns.size();
  packet[ipHeader + 4] = static_cast<std::uint8_t>(udpLength >> 8), packet[ipHeader + 5] = static_cast<std::uint8_t>(udpLength);
  std::ranges::copy(dns, packet.begin() + static_cast<std::ptrdiff_t>(ipHeader + 8));
  return packet;
}

TEST(DnsServerFault, AServerThatCannotBeUsedIsAskedOnce) {
  const struct {
    const char* name;
    IpAddress server;
    Answer answer;  // nullptr: the query never leaves
    const char* error;
  } cases[] = {
      {"an answer that cannot be read", ip("10.0.0.53"), [](auto query) { return reply(query, 0x81, 4); },
       "unreadable DNS reply"},
      {"a query instead of an answer", ip("10.0.0.53"), [](auto query) { return reply(query, 0x01, 0); },
       "does not answer the query"},
      {"a server of a family the network lacks", ip("fd00::53"), nullptr, "no local address of the DNS server's family"},
  };
  EventLoopThread tunnel;
  EventLoopThread client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto created = Net::Create(tunnel.executor(), {ip("10.0.0.2")}, {c.server}, 1420);
    ASSERT_TRUE(created) << created.error().text;
    std::shared_ptr<Net> net = *created;
    auto queries = std::make_shared<std::atomic<int>>(0);
    std::weak_ptr<Net> weak = net;
    net->interface()->setOutboundSink([&, weak, queries](std::span<const std::uint8_t> packet) {
      const bool dnsQuery = packet.size() > 28 && packet[9] == 17 && packet[22] == 0 && packet[23] == 53;
      if (!dnsQuery || c.answer == nullptr) return;
      ++*queries;
      const std::size_t ipHeader = (packet[0] & 0x0f) * 4u;
      Packet answer = udpFromServer(packet, c.answer(packet.subspan(ipHeader + 8)));
      // Delivered after the query's own call has returned, as from the tunnel.
      asio::post(tunnel.executor(), [weak, answer = std::move(answer)] {
        if (auto live = weak.lock()) live->interface()->deliverInbound(answer);
      });
    });
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    auto lookup = asio::co_spawn(client.executor(), net->LookupHost("host.example", deadline), asio::use_future).get();
    ASSERT_FALSE(lookup);
    EXPECT_NE(lookup.error().kind, ErrorKind::TimedOut) << lookup.error().text;
    EXPECT_NE(lookup.error().text.find(c.error), std::string::npos) << lookup.error().text;
    EXPECT_LE(queries->load(), 1);
    net->Close();
  }
}

}  // namespace
}  // namespace vorn::netstack
