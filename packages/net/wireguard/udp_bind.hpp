#pragma once
// The engine's UDP sockets: one IPv4 and one IPv6 socket on the same port.
// Datagrams move in batches (recvmmsg/sendmmsg) to spend one system call on
// many of them. Outbound datagrams wait in a queue until the current handler
// on the tunnel executor ends (for a received batch, until the work it posted
// has run as well), so everything one event produces leaves together.
// Consecutive datagrams of one size to one endpoint leave as one
// segmented message (UDP_SEGMENT): the kernel then routes and builds one
// buffer for the run instead of one per datagram, which was most of the
// tunnel thread's kernel time on an upload. A kernel or device that refuses
// segmentation gets single datagrams from then on. Sending never blocks the
// tunnel executor: a datagram that the kernel cannot take at once is
// dropped, as the network itself might drop it.
#include "wireguard/datagram_port.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>
#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <span>

namespace vorn::wireguard {

class UdpBind final : public DatagramPort {
 public:
  // The system call that sends a batch of messages; a test may stand in for
  // the kernel with one that refuses segmented messages.
  using SendBatch = int (*)(int socket, mmsghdr* messages, unsigned int count, int flags);

  UdpBind(boost::asio::any_io_executor executor, Receiver receiver, SendBatch sendBatch = &::sendmmsg);
  ~UdpBind() override;
  UdpBind(const UdpBind&) = delete;
  UdpBind& operator=(const UdpBind&) = delete;

  // Port 0 lets the system choose; the IPv6 socket follows the IPv4 one.
  vorn::Result<void> open(std::uint16_t port) override;
  // Sends what is still queued, then closes both sockets.
  void close() override;
  bool isOpen() const override { return port_ != 0; }
  std::uint16_t port() const override { return port_; }
  // Queues the datagram; false when there is no socket for its family. A
  // queued datagram the kernel refuses later is dropped silently.
  bool send(const Endpoint& to, std::span<const std::uint8_t> datagram) override;

 private:
  struct Socket;
  void receive(const std::shared_ptr<Socket>& socket);
  void drain(Socket& socket);
  void flushLater(const std::shared_ptr<Socket>& socket);
  vorn::Result<std::uint16_t> openBoth(std::uint16_t port);

  boost::asio::any_io_executor executor_;
  Receiver receiver_;
  SendBatch sendBatch_;
  std::shared_ptr<Socket> v4_;
  std::shared_ptr<Socket> v6_;
  std::uint16_t port_ = 0;
  // While a received batch is handed over, what it sends waits for the one
  // flush that follows the batch.
  bool receiving_ = false;
};

}  // namespace vorn::wireguard
