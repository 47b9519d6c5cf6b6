// The engine's UDP sockets keep sending when the kernel refuses a datagram:
// no route (the host's address or route gone), a firewall, a forbidden
// destination. Each refusal drops that datagram alone.
#include "wireguard/udp_bind.hpp"

#include <boost/asio/io_context.hpp>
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

}  // namespace
}  // namespace vorn::wireguard
