#pragma once
// Raw IPv4/IPv6 packets for driving the engine: ICMP echo and UDP with
// correct checksums, and the few fields the tests read back.
#include "base/ip.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vorn::wireguard::testing {

using Packet = std::vector<std::uint8_t>;

Packet echoRequest(const vorn::IpAddress& source, const vorn::IpAddress& destination, std::uint16_t id,
                   std::uint16_t sequence, std::size_t payloadSize = 56);
Packet udpDatagram(const vorn::IpAddress& source, std::uint16_t sourcePort, const vorn::IpAddress& destination,
                   std::uint16_t destinationPort, const std::string& payload);

struct Parsed {
  vorn::IpAddress source;
  vorn::IpAddress destination;
  std::uint8_t protocol = 0;  // ICMP, ICMPv6 or UDP as found
  std::vector<std::uint8_t> payload;  // after the IP header
  bool checksumsValid = false;
};
std::optional<Parsed> parse(const Packet& packet);

// The answer to an ICMP or ICMPv6 echo request, or nothing for other packets.
std::optional<Packet> echoReplyFor(const Packet& request);
bool isEchoReply(const Packet& packet, std::uint16_t id, std::uint16_t sequence);
// The payload of a UDP datagram to destinationPort, if the packet is one.
std::optional<std::string> udpPayloadTo(const Packet& packet, std::uint16_t destinationPort);

vorn::IpAddress address(const std::string& text);

}  // namespace vorn::wireguard::testing
