// The engine's UDP sockets keep sending when the kernel refuses a datagram:
// no route (the host's address or route gone), a firewall, a forbidden
// destination. Each refusal drops that datagram alone.
#include "wireguard/udp_bind.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <sys/socket.h>

#include <gtest/gtest.h>

namespace vorn::wireguard {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;

TEST(UdpBind, ARefusedDatagramDoesNotHoldBackTheOthers) {
  asio::io_context io;
  UdpBind bind(io.get_executor(), [](std::span<const std::uint8_t>, const udp::endpoint&) {});
  ASSERT_TRUE(bind.open(0));
  udp::socket receiver(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  const timeval wait{10, 0};
  ::setsockopt(receiver.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);

  // Without SO_BROADCAST the kernel refuses the limited broadcast address at
  // once, as it refuses a send without a route; refused and accepted
  // datagrams alternate within one batch, the refused one first.
  const udp::endpoint refused(asio::ip::address_v4::broadcast(), 9);
  for (std::uint8_t n = 0; n < 3; ++n) {
    const std::uint8_t payload[] = {n};
    EXPECT_TRUE(bind.send(refused, payload));
    EXPECT_TRUE(bind.send(receiver.local_endpoint(), payload));
  }
  io.poll();  // the queued batch leaves after the current handler
  for (std::uint8_t n = 0; n < 3; ++n) {
    std::uint8_t got[4] = {};
    const ssize_t size = ::recv(receiver.native_handle(), got, sizeof got, 0);
    ASSERT_EQ(size, 1) << "datagram " << int{n} << " was lost";
    EXPECT_EQ(got[0], n);
  }
  bind.close();
}

int sendCalls = 0;
int countedSend(int socket, mmsghdr* messages, unsigned int count, int flags) {
  ++sendCalls;
  return ::sendmmsg(socket, messages, count, flags);
}

// What a received batch answers at once and what the work it posts answers
// (the acknowledgement of a burst's end) leave in one system call.
TEST(UdpBind, ABatchAndTheWorkItPostsSendInOneCall) {
  asio::io_context io;
  UdpBind* bound = nullptr;
  const auto answer = [&](const udp::endpoint& to, std::uint8_t value) {
    const std::uint8_t payload[] = {value};
    bound->send(to, payload);
  };
  UdpBind bind(
      io.get_executor(),
      [&](std::span<const std::uint8_t> datagram, const udp::endpoint& from) {
        answer(from, datagram[0]);
        asio::post(io, [&, from, value = datagram[0]] { answer(from, static_cast<std::uint8_t>(value + 10)); });
      },
      &countedSend);
  bound = &bind;
  ASSERT_TRUE(bind.open(0));
  udp::socket peer(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  const timeval wait{10, 0};
  ::setsockopt(peer.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  const std::uint8_t payload[] = {1};
  peer.send_to(asio::buffer(payload), udp::endpoint(asio::ip::address_v4::loopback(), bind.port()));
  sendCalls = 0;
  ASSERT_EQ(io.run_one_for(std::chrono::seconds(5)), 1u);  // the batch
  io.poll();                                               // what it posted
  for (const std::uint8_t expected : {1, 11}) {
    std::uint8_t got[4] = {};
    ASSERT_EQ(::recv(peer.native_handle(), got, sizeof got, 0), 1);
    EXPECT_EQ(got[0], expected);
  }
  EXPECT_EQ(sendCalls, 1);
  bind.close();
}

}  // namespace
}  // namespace vorn::wireguard
