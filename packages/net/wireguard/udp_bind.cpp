#include "wireguard/udp_bind.hpp"

#include <boost/asio/ip/v6_only.hpp>

#include <array>

namespace vorn::wireguard {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;

// Datagrams read per wake-up before yielding to other work on the executor.
constexpr int receiveBurst = 64;
// Attempts to find a port free in both families when the system chooses.
constexpr int portAttempts = 100;

}  // namespace

struct UdpBind::Socket {
  explicit Socket(asio::any_io_executor executor) : socket(std::move(executor)) {}
  udp::socket socket;
  std::array<std::uint8_t, 65536> buffer;
  Endpoint from;
  bool closed = false;
};

UdpBind::UdpBind(asio::any_io_executor executor, Receiver receiver)
    : executor_(std::move(executor)), receiver_(std::move(receiver)) {}

UdpBind::~UdpBind() { close(); }

vorn::Result<void> UdpBind::open(std::uint16_t port) {
  if (isOpen()) return {};
  for (int attempt = 0; attempt < (port == 0 ? portAttempts : 1); ++attempt) {
    auto opened = openBoth(port);
    if (opened) {
      port_ = *opened;
      if (v4_) receive(v4_);
      if (v6_) receive(v6_);
      return {};
    }
    if (port != 0 || attempt + 1 == portAttempts) return std::unexpected(opened.error());
  }
  return vorn::fail("cannot open UDP sockets");
}

vorn::Result<std::uint16_t> UdpBind::openBoth(std::uint16_t port) {
  boost::system::error_code error;
  auto v4 = std::make_shared<Socket>(executor_);
  v4->socket.open(udp::v4(), error);
  if (!error) v4->socket.bind(Endpoint(udp::v4(), port), error);
  if (error) return vorn::fail("cannot open the IPv4 UDP socket: " + error.message());
  const std::uint16_t chosen = v4->socket.local_endpoint(error).port();
  if (error) return vorn::fail("cannot read the UDP port: " + error.message());

  auto v6 = std::make_shared<Socket>(executor_);
  v6->socket.open(udp::v6(), error);
  if (error == asio::error::address_family_not_supported) {
    v6.reset();  // a host without IPv6 still serves IPv4 peers
  } else {
    if (!error) v6->socket.set_option(asio::ip::v6_only(true), error);
    if (!error) v6->socket.bind(Endpoint(udp::v6(), chosen), error);
    if (error == boost::system::errc::address_not_available) {
      v6.reset();
    } else if (error) {
      return vorn::fail("cannot open the IPv6 UDP socket: " + error.message());
    }
  }
  v4->socket.non_blocking(true, error);
  if (v6) v6->socket.non_blocking(true, error);
  v4_ = std::move(v4);
  v6_ = std::move(v6);
  return chosen;
}

void UdpBind::close() {
  for (auto* socket : {&v4_, &v6_}) {
    if (!*socket) continue;
    (*socket)->closed = true;
    boost::system::error_code ignored;
    (*socket)->socket.close(ignored);
    socket->reset();
  }
  port_ = 0;
}

bool UdpBind::send(const Endpoint& to, std::span<const std::uint8_t> datagram) {
  const auto& socket = to.address().is_v4() ? v4_ : v6_;
  if (!socket) return false;
  boost::system::error_code error;
  socket->socket.send_to(asio::buffer(datagram.data(), datagram.size()), to, 0, error);
  return !error;
}

void UdpBind::receive(const std::shared_ptr<Socket>& socket) {
  socket->socket.async_receive_from(
      asio::buffer(socket->buffer), socket->from,
      [this, socket](const boost::system::error_code& error, std::size_t size) {
        // Once closed, the bind may be gone: touch nothing but the socket.
        if (socket->closed) return;
        if (!error) receiver_(std::span(socket->buffer.data(), size), socket->from);
        for (int i = 0; i < receiveBurst && !socket->closed; ++i) {
          boost::system::error_code more;
          const std::size_t got = socket->socket.receive_from(asio::buffer(socket->buffer), socket->from, 0, more);
          if (more) break;
          receiver_(std::span(socket->buffer.data(), got), socket->from);
        }
        if (!socket->closed) receive(socket);
      });
}

}  // namespace vorn::wireguard

