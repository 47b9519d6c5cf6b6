/*
 * Reads the TCP fields of one raw IPv4 or IPv6 packet into a TcpHeader. readTcpHeader checks the
 * IP version, protocol, fragmentation and lengths, finds the TCP header after the IP header, reads
 * its fixed fields, then passes the option bytes to readSackBlocks, which fills at most the four
 * SACK slots.
 */
#include "netstack/tcp_header.hpp"

namespace vorn::netstack {
namespace {

constexpr std::uint8_t tcpProtocol = 6;
constexpr std::uint8_t ackFlag = 0x10;
constexpr std::uint8_t synFlag = 0x02;
constexpr std::uint8_t synFinRstFlags = synFlag | 0x01 | 0x04;
constexpr std::uint8_t optionEnd = 0;
constexpr std::uint8_t optionNop = 1;
constexpr std::uint8_t optionSack = 5;

std::uint16_t load16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t load32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

}  // namespace

namespace {

void readSackBlocks(std::span<const std::uint8_t> options, TcpHeader& header) {
  for (std::size_t at = 0; at < options.size();) {
    const std::uint8_t kind = options[at];
    if (kind == optionEnd) return;
    if (kind == optionNop) {
      ++at;
      continue;
    }
    if (at + 1 >= options.size()) return;
    const std::size_t length = options[at + 1];
    // A length below 2 would never move `at` forward, and a length past the end would read outside
    // the options, so parsing stops.
    if (length < 2 || at + length > options.size()) return;
    if (kind == optionSack) {
      // Each block is 8 bytes, a start and an end. For example, length 18 gives blocks at at+2 and
      // at+10; blocks past the fourth are dropped.
      for (std::size_t block = at + 2; block + 8 <= at + length && header.sackCount < header.sack.size(); block += 8) {
        header.sack[header.sackCount++] = {load32(&options[block]), load32(&options[block + 4])};
      }
    }
    at += length;
  }
}

}  // namespace

std::optional<TcpHeader> readTcpHeader(std::span<const std::uint8_t> packet) {
  if (packet.empty()) return std::nullopt;
  std::size_t ipHeader = 0;
  std::size_t ipLength = 0;
  const int version = packet[0] >> 4;
  if (version == 4 && packet.size() >= 20) {
    // The low nibble counts 32-bit words, so 0x45 gives 20 bytes.
    ipHeader = (std::size_t{packet[0]} & 0x0f) * 4;
    ipLength = load16(&packet[2]);
    // The mask keeps the more-fragments bit and the offset; any of them set marks a fragment.
    const bool fragment = (load16(&packet[6]) & 0x3fff) != 0;
    if (packet[9] != tcpProtocol || fragment || ipHeader < 20) return std::nullopt;
  } else if (version == 6 && packet.size() >= 40) {
    ipHeader = 40;
    // The payload length excludes the fixed 40-byte header.
    ipLength = 40 + std::size_t{load16(&packet[4])};
    if (packet[6] != tcpProtocol) return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (ipLength > packet.size() || ipLength < ipHeader + 20) return std::nullopt;
  const std::uint8_t* tcp = packet.data() + ipHeader;
  // The data offset is the high nibble in words, so 0x50 gives 20 bytes.
  const std::size_t tcpHeader = std::size_t{tcp[12]} >> 4 << 2;
  if (tcpHeader < 20 || ipHeader + tcpHeader > ipLength) return std::nullopt;
  TcpHeader header;
  header.sourcePort = load16(tcp);
  header.destinationPort = load16(tcp + 2);
  header.sequence = load32(tcp + 4);
  header.acknowledgement = load32(tcp + 8);
  header.hasAck = (tcp[13] & ackFlag) != 0;
  header.opensOrCloses = (tcp[13] & synFinRstFlags) != 0;
  header.opens = (tcp[13] & synFlag) != 0;
  header.window = load16(tcp + 14);
  header.payloadLength = ipLength - ipHeader - tcpHeader;
  readSackBlocks(std::span(tcp + 20, tcpHeader - 20), header);
  return header;
}

}  // namespace vorn::netstack
