/*
 * Builds packets byte by byte, writing every multi-byte field high byte first. tcpSegment lays out
 * a TCP header followed by zeroed option and payload bytes, sackSegment fills those option bytes,
 * and ipv4 or ipv6 puts a fixed header in front whose length field counts the body. No checksum is
 * computed and addresses stay zero, so callers that need them set those bytes afterwards.
 */
#pragma once
// IPv4 and IPv6 packets around hand-made TCP segments, for the tests of the
// code that reads them.
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace vorn::netstack::testing {

// TCP flags.
inline constexpr std::uint8_t fin = 0x01, syn = 0x02, ack = 0x10;

inline std::vector<std::uint8_t> tcpSegment(std::uint16_t from, std::uint16_t to, std::uint32_t seq, std::uint32_t acknowledgement,
                                            std::uint8_t flags, std::size_t optionBytes, std::size_t payload,
                                            std::uint16_t window = 0) {
  std::vector<std::uint8_t> tcp(20 + optionBytes + payload, 0);
  tcp[0] = static_cast<std::uint8_t>(from >> 8), tcp[1] = static_cast<std::uint8_t>(from);
  tcp[2] = static_cast<std::uint8_t>(to >> 8), tcp[3] = static_cast<std::uint8_t>(to);
  for (int i = 0; i < 4; ++i) {
    tcp[4 + i] = static_cast<std::uint8_t>(seq >> (24 - 8 * i));
    tcp[8 + i] = static_cast<std::uint8_t>(acknowledgement >> (24 - 8 * i));
  }
  // The data offset counts 32-bit words in the high nibble: with 12 option bytes, 32 / 4 = 8 gives
  // 0x80.
  tcp[12] = static_cast<std::uint8_t>((20 + optionBytes) / 4 << 4);
  tcp[13] = flags;
  tcp[14] = static_cast<std::uint8_t>(window >> 8), tcp[15] = static_cast<std::uint8_t>(window);
  return tcp;
}

// An acknowledgement carrying SACK blocks, each a {start, end} pair.
inline std::vector<std::uint8_t> sackSegment(std::uint16_t from, std::uint16_t to, std::uint32_t seq, std::uint32_t acknowledgement,
                                             const std::vector<std::pair<std::uint32_t, std::uint32_t>>& blocks,
                                             std::uint16_t window) {
  auto segment = tcpSegment(from, to, seq, acknowledgement, ack, 4 + 8 * blocks.size(), 0, window);
  std::size_t at = 20;
  // Two NOPs bring the SACK option (kind 5) to a four-byte boundary. Its length byte counts the
  // kind and length bytes plus 8 per block, so one block gives 10, and the 4 + 8n option bytes
  // asked for above fit exactly.
  for (const std::uint8_t byte : {1, 1, 5, static_cast<int>(2 + 8 * blocks.size())}) segment[at++] = byte;
  for (const auto& [start, end] : blocks) {
    for (const std::uint32_t edge : {start, end}) {
      for (int shift = 24; shift >= 0; shift -= 8) segment[at++] = static_cast<std::uint8_t>(edge >> shift);
    }
  }
  return segment;
}

inline std::vector<std::uint8_t> ipv4(const std::vector<std::uint8_t>& body, std::uint8_t protocol = 6,
                               std::uint16_t fragment = 0) {
  std::vector<std::uint8_t> packet(20, 0);
  // Version 4 with a header of five 32-bit words, that is 20 bytes and no options.
  packet[0] = 0x45;
  // The total length includes this header: a bare 20-byte TCP segment gives 40.
  const std::size_t total = 20 + body.size();
  packet[2] = static_cast<std::uint8_t>(total >> 8), packet[3] = static_cast<std::uint8_t>(total);
  // The fragment argument fills the flags and fragment-offset field exactly as given.
  packet[6] = static_cast<std::uint8_t>(fragment >> 8), packet[7] = static_cast<std::uint8_t>(fragment);
  packet[9] = protocol;
  packet.insert(packet.end(), body.begin(), body.end());
  return packet;
}

inline std::vector<std::uint8_t> ipv6(const std::vector<std::uint8_t>& body, std::uint8_t next = 6) {
  std::vector<std::uint8_t> packet(40, 0);
  packet[0] = 0x60;
  // Unlike IPv4's total length, the IPv6 payload length leaves out the 40-byte header.
  packet[4] = static_cast<std::uint8_t>(body.size() >> 8), packet[5] = static_cast<std::uint8_t>(body.size());
  packet[6] = next;
  packet.insert(packet.end(), body.begin(), body.end());
  return packet;
}

}  // namespace vorn::netstack::testing
