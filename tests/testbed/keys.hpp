#pragma once
// WireGuard key material for test peers: X25519 pairs with the private key
// clamped as `wg genkey` writes it, and random preshared keys.
#include <array>
#include <cstdint>
#include <string>

namespace vorn::testbed {

// The private half is wiped when the pair is destroyed.
struct KeyPair {
  std::string privateBase64;
  std::string publicBase64;
  std::array<std::uint8_t, 32> privateKey{};
  std::array<std::uint8_t, 32> publicKey{};

  KeyPair() = default;
  KeyPair(const KeyPair&) = default;
  KeyPair(KeyPair&&) = default;
  KeyPair& operator=(const KeyPair&) = default;
  KeyPair& operator=(KeyPair&&) = default;
  ~KeyPair();
};

KeyPair generateKeyPair();
std::string randomPresharedKeyBase64();

// Overwrites the text with zeros, for secrets held in strings.
void wipe(std::string& secret);

}  // namespace vorn::testbed
