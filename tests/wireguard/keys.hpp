#pragma once
// Key material in the configuration text's hex form, and dump reading.
#include "wireguard/crypto.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::wireguard::testing {

struct HexKeys {
  std::string privateHex;
  std::string publicHex;
};

inline std::string toHex(ByteView bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0xf]);
  }
  return out;
}

inline HexKeys newKeys() {
  initCrypto();
  StaticKeyPair pair = generateKeyPair();
  return {toHex(pair.privateKey.view()), toHex(pair.publicKey)};
}

// The value of the first line "key=..." after the line `after` (or from the
// start when `after` is empty).
inline std::optional<std::string> dumpValue(std::string_view dump, std::string_view key, std::string_view after = {}) {
  std::size_t from = 0;
  if (!after.empty()) {
    from = dump.find(after);
    if (from == std::string_view::npos) return std::nullopt;
  }
  const std::string needle = "\n" + std::string(key) + "=";
  const std::string text = "\n" + std::string(dump.substr(from));
  const std::size_t at = text.find(needle);
  if (at == std::string::npos) return std::nullopt;
  const std::size_t start = at + needle.size();
  return text.substr(start, text.find('\n', start) - start);
}

}  // namespace vorn::wireguard::testing
