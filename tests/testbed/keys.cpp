/*
 * Generates keys with libsodium for test peers, returning raw bytes and their base64 text
 * together, and zeroes secrets held in strings and arrays once they are no longer needed.
 */
#include "testbed/keys.hpp"

#include <sodium.h>

#include <cstdlib>

namespace vorn::testbed {
namespace {

void initSodium() {
  // sodium_init returns 1 when already initialised, so repeated calls are harmless; only a
  // negative result aborts.
  if (sodium_init() < 0) std::abort();
}

std::string toBase64(const std::uint8_t* bytes, std::size_t size) {
  std::string out(sodium_base64_encoded_len(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes, size, sodium_base64_VARIANT_ORIGINAL);
  // For 32 key bytes the encoded length is 45 including the NUL, leaving 44 characters.
  out.resize(out.size() - 1);  // the terminating NUL written by libsodium
  return out;
}

}  // namespace

void wipe(std::string& secret) { sodium_memzero(secret.data(), secret.size()); }

KeyPair::~KeyPair() {
  sodium_memzero(privateKey.data(), privateKey.size());
  wipe(privateBase64);
}

KeyPair generateKeyPair() {
  initSodium();
  KeyPair keys;
  randombytes_buf(keys.privateKey.data(), keys.privateKey.size());
  // Clamped like `wg genkey`, so the stored text is exactly what a peer would hold.
  keys.privateKey[0] &= 248;
  // Byte 0 loses its low three bits (0x07 becomes 0x00); byte 31 loses its top bit and gains bit
  // 6, so 0xFF becomes 0x7F and 0x00 becomes 0x40.
  keys.privateKey[31] = static_cast<std::uint8_t>((keys.privateKey[31] & 127) | 64);
  crypto_scalarmult_base(keys.publicKey.data(), keys.privateKey.data());
  keys.privateBase64 = toBase64(keys.privateKey.data(), keys.privateKey.size());
  keys.publicBase64 = toBase64(keys.publicKey.data(), keys.publicKey.size());
  return keys;
}

std::string randomPresharedKeyBase64() {
  initSodium();
  std::array<std::uint8_t, 32> key{};
  randombytes_buf(key.data(), key.size());
  std::string text = toBase64(key.data(), key.size());
  // The raw key is cleared once its text exists, leaving only the returned string.
  sodium_memzero(key.data(), key.size());
  return text;
}

}  // namespace vorn::testbed
