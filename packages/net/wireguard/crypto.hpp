#pragma once
// The handshake's primitives: BLAKE2s hashing, keyed MACs, HMAC-based key
// derivation, X25519, and the AEADs used on handshake and cookie messages.
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace vorn::wireguard {

inline constexpr std::size_t keySize = 32;
inline constexpr std::size_t macSize = 16;
inline constexpr std::size_t aeadTagSize = 16;
inline constexpr std::size_t xNonceSize = 24;

using Bytes32 = std::array<std::uint8_t, keySize>;
using Mac = std::array<std::uint8_t, macSize>;
using ByteView = std::span<const std::uint8_t>;

// A 32-byte secret that wipes itself when it goes away or is overwritten.
class Secret {
 public:
  Secret() = default;
  explicit Secret(const Bytes32& bytes) : bytes_(bytes) {}
  Secret(const Secret& other) = default;
  Secret& operator=(const Secret& other);
  ~Secret() { wipe(); }

  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  ByteView view() const { return bytes_; }
  const Bytes32& bytes() const { return bytes_; }
  Bytes32& bytes() { return bytes_; }
  bool isZero() const;
  void wipe();

 private:
  Bytes32 bytes_{};
};

// Must run once before any other function here; safe to call again.
void initCrypto();

Bytes32 hash(std::initializer_list<ByteView> parts);
Mac mac(ByteView key, ByteView input);
Bytes32 hmac(ByteView key, ByteView input);

// HKDF over HMAC-BLAKE2s: one, two or three outputs from the chaining key.
void kdf1(Secret& out1, ByteView chainKey, ByteView input);
void kdf2(Secret& out1, Secret& out2, ByteView chainKey, ByteView input);
void kdf3(Secret& out1, Secret& out2, Secret& out3, ByteView chainKey, ByteView input);

struct StaticKeyPair {
  Secret privateKey;
  Bytes32 publicKey{};
};
StaticKeyPair generateKeyPair();
Bytes32 publicKeyOf(const Secret& privateKey);
// X25519; false when the result is all zero (a low-order point).
[[nodiscard]] bool dh(Secret& out, const Secret& privateKey, const Bytes32& publicKey);

// ChaCha20-Poly1305 with the counter in the last 8 nonce bytes, for the
// small handshake fields. `out` holds input.size() + 16 bytes when sealing.
void aeadSeal(std::uint8_t* out, const Secret& key, std::uint64_t counter, ByteView plain, ByteView ad);
[[nodiscard]] bool aeadOpen(std::uint8_t* out, const Secret& key, std::uint64_t counter, ByteView sealed, ByteView ad);
void xaeadSeal(std::uint8_t* out, ByteView key, ByteView nonce, ByteView plain, ByteView ad);
[[nodiscard]] bool xaeadOpen(std::uint8_t* out, ByteView key, ByteView nonce, ByteView sealed, ByteView ad);

void randomBytes(std::span<std::uint8_t> out);
std::uint32_t randomUint32();
std::uint32_t randomBelow(std::uint32_t bound);
bool equalConstantTime(ByteView a, ByteView b);
void wipe(std::span<std::uint8_t> bytes);

}  // namespace vorn::wireguard
