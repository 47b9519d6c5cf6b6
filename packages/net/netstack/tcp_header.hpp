#pragma once
// The few fields of a TCP segment inside an IPv4 or IPv6 packet that the
// pacer needs to time round trips, and that tell a bare acknowledgement.
#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace vorn::netstack {

// A range the receiver holds beyond its cumulative acknowledgement.
struct SackBlock {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
};

struct TcpHeader {
  std::uint16_t sourcePort = 0;
  std::uint16_t destinationPort = 0;
  std::uint32_t sequence = 0;
  std::uint32_t acknowledgement = 0;
  bool hasAck = false;
  bool opensOrCloses = false;  // SYN, FIN or RST
  bool opens = false;          // SYN
  std::uint16_t window = 0;    // as sent, unscaled
  std::size_t payloadLength = 0;
  std::array<SackBlock, 4> sack{};
  std::size_t sackCount = 0;
};

// Nothing for other protocols, fragments, IPv6 extension headers and
// truncated packets.
std::optional<TcpHeader> readTcpHeader(std::span<const std::uint8_t> packet);

// An acknowledgement and nothing else: no data, no SYN, FIN or RST.
inline bool bareAcknowledgement(const TcpHeader& header) {
  return header.hasAck && !header.opensOrCloses && header.payloadLength == 0;
}

// Sequence numbers wrap: a is at or after b within half the space.
inline bool sequenceAtOrAfter(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) >= 0; }

}  // namespace vorn::netstack
