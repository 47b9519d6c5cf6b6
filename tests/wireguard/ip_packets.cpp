/*
 * Builds and reads raw IPv4 and IPv6 packets for the tests. echoRequest and udpDatagram assemble
 * an ICMP, ICMPv6 or UDP body and compute its checksum, using the pseudo-header for UDP and
 * ICMPv6. wrap then prepends either an IPv4 header with its own checksum or a fixed IPv6 header.
 * parse reverses this by checking lengths and recomputing checksums, and echoReplyFor, isEchoReply
 * and udpPayloadTo all build on it. Every checksum uses the one's-complement sum in sum16 and
 * fold.
 */
#include "ip_packets.hpp"

#include <cstring>
#include <stdexcept>

namespace vorn::wireguard::testing {
namespace {

// The standard IP protocol numbers for ICMP, UDP and ICMPv6.
constexpr std::uint8_t icmp = 1, udp = 17, icmpv6 = 58;

// Adds big-endian 16-bit words into a 32-bit total. A trailing odd byte is treated as a high byte
// padded with zero, so {0x01, 0x02, 0x03} sums to 0x0102 + 0x0300 = 0x0402.
std::uint32_t sum16(const std::uint8_t* data, std::size_t size, std::uint32_t sum = 0) {
  for (std::size_t i = 0; i + 1 < size; i += 2) sum += std::uint32_t{data[i]} << 8 | data[i + 1];
  if (size % 2 == 1) sum += std::uint32_t{data[size - 1]} << 8;
  return sum;
}

// Folds the carries back into 16 bits and complements the result. When the summed region already
// holds a correct checksum, the total folds to 0xffff and the result is 0; parse relies on this.
std::uint16_t fold(std::uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

// The pseudo-header sum that UDP and ICMPv6 checksums start from.
std::uint32_t pseudoSum(const vorn::IpAddress& source, const vorn::IpAddress& destination, std::uint8_t protocol,
                        std::size_t length) {
  // The addresses, protocol number and body length are added as 16-bit words, so the same code
  // serves both address sizes.
  std::uint32_t sum = sum16(source.data(), source.size());
  sum = sum16(destination.data(), destination.size(), sum);
  return sum + protocol + static_cast<std::uint32_t>(length);
}

Packet wrap(const vorn::IpAddress& source, const vorn::IpAddress& destination, std::uint8_t protocol,
            const std::vector<std::uint8_t>& body) {
  Packet packet;
  if (source.isV4()) {
    // 0x45 means version 4 with a 5-word (20-byte) header. The total length includes the body.
    // Byte 8 is the TTL and byte 9 the protocol. The header checksum is computed while its own
    // field is still zero.
    packet.assign(20, 0);
    packet[0] = 0x45;
    put16(&packet[2], static_cast<std::uint16_t>(20 + body.size()));
    packet[8] = 64;
    packet[9] = protocol;
    std::memcpy(&packet[12], source.data(), 4);
    std::memcpy(&packet[16], destination.data(), 4);
    put16(&packet[10], fold(sum16(packet.data(), 20)));
  } else {
    // 0x60 means version 6. The payload length excludes the fixed 40-byte header. Byte 6 is the
    // next header and byte 7 the hop limit. IPv6 has no header checksum.
    packet.assign(40, 0);
    packet[0] = 0x60;
    put16(&packet[4], static_cast<std::uint16_t>(body.size()));
    packet[6] = protocol;
    packet[7] = 64;
    std::memcpy(&packet[8], source.data(), 16);
    std::memcpy(&packet[24], destination.data(), 16);
  }
  packet.insert(packet.end(), body.begin(), body.end());
  return packet;
}

}  // namespace

// Text that doesn't parse throws, so a bad address in a test fails loudly instead of producing a
// bad packet.
vorn::IpAddress address(const std::string& text) {
  auto parsed = vorn::IpAddress::parse(text);
  if (!parsed) throw std::invalid_argument("not an address: " + text);
  return *parsed;
}

Packet echoRequest(const vorn::IpAddress& source, const vorn::IpAddress& destination, std::uint16_t id,
                   std::uint16_t sequence, std::size_t payloadSize) {
  // The type is 8 for an ICMPv4 echo request and 128 for ICMPv6. The code and the checksum field
  // stay zero while summing. ICMPv4 uses no pseudo-header, so its sum starts at 0.
  std::vector<std::uint8_t> body(8 + payloadSize);
  body[0] = source.isV4() ? 8 : 128;
  put16(&body[4], id);
  put16(&body[6], sequence);
  for (std::size_t i = 0; i < payloadSize; ++i) body[8 + i] = static_cast<std::uint8_t>(i);
  const std::uint32_t start = source.isV4() ? 0 : pseudoSum(source, destination, icmpv6, body.size());
  put16(&body[2], fold(sum16(body.data(), body.size(), start)));
  return wrap(source, destination, source.isV4() ? icmp : icmpv6, body);
}

Packet udpDatagram(const vorn::IpAddress& source, std::uint16_t sourcePort, const vorn::IpAddress& destination,
                   std::uint16_t destinationPort, const std::string& payload) {
  std::vector<std::uint8_t> body(8 + payload.size());
  put16(&body[0], sourcePort);
  put16(&body[2], destinationPort);
  put16(&body[4], static_cast<std::uint16_t>(body.size()));
  std::memcpy(&body[8], payload.data(), payload.size());
  std::uint16_t checksum = fold(sum16(body.data(), body.size(), pseudoSum(source, destination, udp, body.size())));
  // A computed checksum of 0 is sent as 0xffff, because 0 in UDP means no checksum.
  put16(&body[6], checksum == 0 ? 0xffff : checksum);
  return wrap(source, destination, udp, body);
}

std::optional<Parsed> parse(const Packet& packet) {
  if (packet.empty()) return std::nullopt;
  Parsed out;
  std::size_t headerSize = 0;
  // The header size comes from the low nibble times 4 (0x45 gives 20). The total length must equal
  // the packet size exactly, and the header must fit within the packet.
  if ((packet[0] >> 4) == 4 && packet.size() >= 20) {
    headerSize = static_cast<std::size_t>(packet[0] & 0xf) * 4;
    if (get16(&packet[2]) != packet.size() || headerSize < 20 || headerSize > packet.size()) return std::nullopt;
    out.protocol = packet[9];
    out.source = vorn::IpAddress::v4({packet[12], packet[13], packet[14], packet[15]});
    out.destination = vorn::IpAddress::v4({packet[16], packet[17], packet[18], packet[19]});
  } else if ((packet[0] >> 4) == 6 && packet.size() >= 40) {
    headerSize = 40;
    // The payload length plus 40 must equal the packet size. Extension headers are not walked, so
    // protocol is whatever the next-header field holds.
    if (get16(&packet[4]) + 40u != packet.size()) return std::nullopt;
    out.protocol = packet[6];
    std::array<std::uint8_t, 16> s, d;
    std::memcpy(s.data(), &packet[8], 16);
    std::memcpy(d.data(), &packet[24], 16);
    out.source = vorn::IpAddress::v6(s);
    out.destination = vorn::IpAddress::v6(d);
  } else {
    return std::nullopt;
  }
  out.payload.assign(packet.begin() + static_cast<std::ptrdiff_t>(headerSize), packet.end());
  // For IPv4, summing the header including its checksum must fold to 0. The payload is checked
  // with the pseudo-header for UDP and ICMPv6, and from 0 for any other protocol.
  const bool headerOk = out.source.isV6() || fold(sum16(packet.data(), headerSize)) == 0;
  std::uint32_t start = 0;
  if (out.protocol == udp || out.protocol == icmpv6) start = pseudoSum(out.source, out.destination, out.protocol, out.payload.size());
  out.checksumsValid = headerOk && fold(sum16(out.payload.data(), out.payload.size(), start)) == 0;
  return out;
}

std::optional<Packet> echoReplyFor(const Packet& request) {
  const auto parsed = parse(request);
  // The 8-byte ICMP header is needed to read the type, id and sequence.
  if (!parsed || parsed->payload.size() < 8 || !parsed->checksumsValid) return std::nullopt;
  const bool v4 = parsed->source.isV4();
  if (parsed->protocol != (v4 ? icmp : icmpv6) || parsed->payload[0] != (v4 ? 8 : 128)) return std::nullopt;
  std::vector<std::uint8_t> body = parsed->payload;
  // The reply type is 0 for IPv4 and 129 for ICMPv6; the id, sequence and data are copied
  // unchanged. The checksum is cleared before it is recomputed. The pseudo-header uses swapped
  // addresses because the reply travels from the request's destination back to its source.
  body[0] = v4 ? 0 : 129;
  put16(&body[2], 0);
  const std::uint32_t start = v4 ? 0 : pseudoSum(parsed->destination, parsed->source, icmpv6, body.size());
  put16(&body[2], fold(sum16(body.data(), body.size(), start)));
  return wrap(parsed->destination, parsed->source, parsed->protocol, body);
}

bool isEchoReply(const Packet& packet, std::uint16_t id, std::uint16_t sequence) {
  const auto parsed = parse(packet);
  if (!parsed || parsed->payload.size() < 8 || !parsed->checksumsValid) return false;
  const std::uint8_t replyType = parsed->source.isV4() ? 0 : 129;
  const std::uint8_t protocol = parsed->source.isV4() ? icmp : icmpv6;
  return parsed->protocol == protocol && parsed->payload[0] == replyType && get16(&parsed->payload[4]) == id &&
         get16(&parsed->payload[6]) == sequence;
}

std::optional<std::string> udpPayloadTo(const Packet& packet, std::uint16_t destinationPort) {
  const auto parsed = parse(packet);
  // The UDP header is 8 bytes with the destination port at offset 2. The payload runs to the end
  // of the IP packet; the UDP length field is not consulted.
  if (!parsed || parsed->protocol != udp || parsed->payload.size() < 8 || !parsed->checksumsValid) return std::nullopt;
  if (get16(&parsed->payload[2]) != destinationPort) return std::nullopt;
  return std::string(parsed->payload.begin() + 8, parsed->payload.end());
}

}  // namespace vorn::wireguard::testing
