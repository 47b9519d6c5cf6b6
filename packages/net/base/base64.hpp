#pragma once
// Standard base64 (RFC 4648 alphabet with "=" padding).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::base64 {

std::string encode(std::string_view bytes);

// Strict decoding: padding required, CR and LF skipped, anything else outside
// the alphabet refused. Unused bits of the last character may be non-zero,
// which is why this is not libsodium's decoder (it insists on zero bits).
std::optional<std::vector<unsigned char>> decode(std::string_view text);

}  // namespace vorn::base64
