#pragma once
// Standard base64 (RFC 4648 alphabet with "=" padding). Secrets pass through
// here (keys, credentials): nothing is left behind in memory that the caller
// does not hold itself.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::base64 {

constexpr std::size_t encodedSize(std::size_t bytes) { return (bytes + 2) / 3 * 4; }

std::string encode(std::string_view bytes);
// Appends the encoding to `out`; reserving encodedSize() first means `out`
// never moves, so no stray copy of a secret's encoding is freed unwiped.
void encodeTo(std::string& out, std::string_view bytes);

// Strict decoding: padding required, CR and LF skipped, anything else outside
// the alphabet refused. Unused bits of the last character may be non-zero,
// which is why this is not libsodium's decoder (it insists on zero bits).
std::optional<std::vector<unsigned char>> decode(std::string_view text);

}  // namespace vorn::base64
