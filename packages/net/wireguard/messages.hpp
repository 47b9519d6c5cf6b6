#pragma once
// Wire layouts of the four message kinds and their classification. All
// integers on the wire are little-endian; the first four bytes are the type.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace vorn::wireguard::wire {

enum class Type : std::uint8_t { initiation = 1, response = 2, cookieReply = 3, transport = 4 };

namespace initiation {
inline constexpr std::size_t sender = 4, ephemeral = 8, encryptedStatic = 40, encryptedTimestamp = 88, mac1 = 116,
                             mac2 = 132, size = 148;
}
namespace response {
inline constexpr std::size_t sender = 4, receiver = 8, ephemeral = 12, encryptedNothing = 44, mac1 = 60, mac2 = 76,
                             size = 92;
}
namespace cookieReply {
inline constexpr std::size_t receiver = 4, nonce = 8, encryptedCookie = 32, size = 64;
}
namespace transport {
inline constexpr std::size_t receiver = 4, counter = 8, headerSize = 16, minSize = 32;
}

// The type of a well-formed datagram, or nothing for anything the engine
// must drop unread: unknown types, non-zero reserved bytes, wrong lengths.
std::optional<Type> classify(std::span<const std::uint8_t> datagram);

inline std::uint32_t load32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}
inline std::uint64_t load64(const std::uint8_t* p) { return load32(p) | std::uint64_t{load32(p + 4)} << 32; }
inline void store32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void store64(std::uint8_t* p, std::uint64_t v) {
  store32(p, static_cast<std::uint32_t>(v));
  store32(p + 4, static_cast<std::uint32_t>(v >> 32));
}
inline void storeType(std::uint8_t* p, Type type) { store32(p, static_cast<std::uint32_t>(type)); }

}  // namespace vorn::wireguard::wire
