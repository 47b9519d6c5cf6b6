#pragma once
// Where the engine's datagrams leave, and the port they arrive at. The relay
// uses the host's UDP sockets (UdpBind), whose receiver hands what arrives to
// the engine; a test or a fuzzer stands in for the network with a port of its
// own and hands the engine datagrams from any source it likes.
#include "base/error.hpp"

#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <functional>
#include <span>

namespace vorn::wireguard {

class DatagramPort {
 public:
  using Endpoint = boost::asio::ip::udp::endpoint;
  // Called on the tunnel executor for every datagram that arrives.
  using Receiver = std::function<void(std::span<const std::uint8_t> datagram, const Endpoint& from)>;

  virtual ~DatagramPort() = default;

  // Port 0 lets the port choose.
  virtual vorn::Result<void> open(std::uint16_t port) = 0;
  // Sends what is still queued, then stops receiving.
  virtual void close() = 0;
  virtual bool isOpen() const = 0;
  virtual std::uint16_t port() const = 0;
  // False when the datagram cannot go out at all (no socket for its family).
  virtual bool send(const Endpoint& to, std::span<const std::uint8_t> datagram) = 0;
};

}  // namespace vorn::wireguard
