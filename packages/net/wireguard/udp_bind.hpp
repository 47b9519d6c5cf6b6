#pragma once
// The engine's UDP sockets: one IPv4 and one IPv6 socket on the same port.
// Sending never blocks the tunnel executor: a datagram that the kernel
// cannot take at once is dropped, as the network itself might drop it.
#include "base/error.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

namespace vorn::wireguard {

class UdpBind {
 public:
  using Endpoint = boost::asio::ip::udp::endpoint;
  using Receiver = std::function<void(std::span<const std::uint8_t> datagram, const Endpoint& from)>;

  UdpBind(boost::asio::any_io_executor executor, Receiver receiver);
  ~UdpBind();
  UdpBind(const UdpBind&) = delete;
  UdpBind& operator=(const UdpBind&) = delete;

  // Port 0 lets the system choose; the IPv6 socket follows the IPv4 one.
  vorn::Result<void> open(std::uint16_t port);
  void close();
  bool isOpen() const { return port_ != 0; }
  std::uint16_t port() const { return port_; }
  // False when the datagram was not sent (no socket for the family, or the
  // kernel refused it).
  bool send(const Endpoint& to, std::span<const std::uint8_t> datagram);

 private:
  struct Socket;
  void receive(const std::shared_ptr<Socket>& socket);
  vorn::Result<std::uint16_t> openBoth(std::uint16_t port);

  boost::asio::any_io_executor executor_;
  Receiver receiver_;
  std::shared_ptr<Socket> v4_;
  std::shared_ptr<Socket> v6_;
  std::uint16_t port_ = 0;
};

}  // namespace vorn::wireguard
