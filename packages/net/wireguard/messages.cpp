#include "wireguard/messages.hpp"

namespace vorn::wireguard::wire {

std::optional<Type> classify(std::span<const std::uint8_t> datagram) {
  if (datagram.size() < 4) return std::nullopt;
  switch (load32(datagram.data())) {
    case static_cast<std::uint32_t>(Type::initiation):
      if (datagram.size() == initiation::size) return Type::initiation;
      break;
    case static_cast<std::uint32_t>(Type::response):
      if (datagram.size() == response::size) return Type::response;
      break;
    case static_cast<std::uint32_t>(Type::cookieReply):
      if (datagram.size() == cookieReply::size) return Type::cookieReply;
      break;
    case static_cast<std::uint32_t>(Type::transport):
      // The sealed payload is a multiple of 16 bytes plus the tag, except
      // where padding stopped at the MTU; only the minimum is enforced.
      if (datagram.size() >= transport::minSize) return Type::transport;
      break;
    default:
      break;
  }
  return std::nullopt;
}

}  // namespace vorn::wireguard::wire
