/*
 * Implements the handshake's primitives over libb2's BLAKE2s and libsodium: 32-byte hashing,
 * 16-byte keyed MACs, an HMAC built from two hashes, a chained key derivation, X25519, and the two
 * ChaCha20-Poly1305 AEADs. Secrets live in Secret, which zeroes its bytes with sodium_memzero when
 * destroyed. Scratch buffers such as the HMAC pad and the KDF input are wiped before their
 * function returns.
 */
#include "wireguard/crypto.hpp"

#include <blake2.h>
#include <sodium.h>

#include <cstdlib>

namespace vorn::wireguard {
namespace {

constexpr std::size_t blake2sBlockSize = 64;

// The first four bytes are zero and the counter follows little-endian: counter 0x0102 sets nonce
// bytes 4 and 5 to 0x02 and 0x01.
std::array<std::uint8_t, 12> counterNonce(std::uint64_t counter) {
  std::array<std::uint8_t, 12> nonce{};
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
  return nonce;
}

}  // namespace

Secret& Secret::operator=(const Secret& other) {
  if (this != &other) bytes_ = other.bytes_;
  return *this;
}

bool Secret::isZero() const { return sodium_is_zero(bytes_.data(), bytes_.size()) == 1; }

void Secret::wipe() { sodium_memzero(bytes_.data(), bytes_.size()); }

void initCrypto() {
  // Fails only when the system offers no randomness; nothing can run then.
  if (sodium_init() < 0) std::abort();
}

Bytes32 hash(std::initializer_list<ByteView> parts) {
  blake2s_state state;
  // The 32-byte output length is fixed at init, and parts are fed in order, so the result equals
  // the hash of their concatenation.
  blake2s_init(&state, keySize);
  for (ByteView part : parts) blake2s_update(&state, part.data(), part.size());
  Bytes32 out;
  blake2s_final(&state, out.data(), out.size());
  return out;
}

Mac mac(ByteView key, ByteView input) {
  Mac out;
  // Keyed BLAKE2s asked for 16 bytes of output.
  blake2s(out.data(), input.data(), key.data(), out.size(), input.size(), key.size());
  return out;
}

// libb2 offers keyed BLAKE2s but not HMAC, which the key derivation needs.
Bytes32 hmac(ByteView key, ByteView input) {
  std::array<std::uint8_t, blake2sBlockSize> pad{};
  // The key is zero-padded to the 64-byte BLAKE2s block before the inner XOR.
  std::copy(key.begin(), key.end(), pad.begin());
  for (auto& b : pad) b ^= 0x36;
  Bytes32 inner = hash({pad, input});
  // XORing with 0x36 ^ 0x5c turns the inner pad into the outer one without copying the key again.
  for (auto& b : pad) b ^= 0x36 ^ 0x5c;
  Bytes32 out = hash({pad, inner});
  wipe(pad);
  wipe(inner);
  return out;
}

namespace {

// The protocol's HKDF: after extracting with the chain key, output i is the
// HMAC of output i-1 (none for the first) followed by the byte i. Outputs may
// alias the chain key: it is read once, before any output is written.
void kdf(std::initializer_list<Secret*> outputs, ByteView chainKey, ByteView input) {
  Secret prk(hmac(chainKey, input));
  std::array<std::uint8_t, keySize + 1> next{};
  std::size_t previous = 0;
  std::uint8_t index = 1;
  for (Secret* out : outputs) {
    // The first output is the HMAC of the single byte 1. Each later output covers the previous
    // 32-byte output followed by its index, 33 bytes in all, so output 2 is HMAC(prk, out1 || 2).
    next[previous] = index++;
    *out = Secret(hmac(prk.view(), ByteView(next.data(), previous + 1)));
    std::copy(out->bytes().begin(), out->bytes().end(), next.begin());
    previous = keySize;
  }
  wipe(next);
}

}  // namespace

void kdf1(Secret& out1, ByteView chainKey, ByteView input) { kdf({&out1}, chainKey, input); }

void kdf2(Secret& out1, Secret& out2, ByteView chainKey, ByteView input) { kdf({&out1, &out2}, chainKey, input); }

void kdf3(Secret& out1, Secret& out2, Secret& out3, ByteView chainKey, ByteView input) {
  kdf({&out1, &out2, &out3}, chainKey, input);
}

StaticKeyPair generateKeyPair() {
  StaticKeyPair pair;
  crypto_box_keypair(pair.publicKey.data(), pair.privateKey.data());
  return pair;
}

Bytes32 publicKeyOf(const Secret& privateKey) {
  Bytes32 pub;
  crypto_scalarmult_curve25519_base(pub.data(), privateKey.data());
  return pub;
}

bool dh(Secret& out, const Secret& privateKey, const Bytes32& publicKey) {
  // libsodium returns -1 when the shared result is all zero.
  return crypto_scalarmult_curve25519(out.data(), privateKey.data(), publicKey.data()) == 0;
}

void aeadSeal(std::uint8_t* out, const Secret& key, std::uint64_t counter, ByteView plain, ByteView ad) {
  const auto nonce = counterNonce(counter);
  // Combined mode: the 16-byte tag follows the ciphertext in out.
  crypto_aead_chacha20poly1305_ietf_encrypt(out, nullptr, plain.data(), plain.size(), ad.data(), ad.size(), nullptr,
                                            nonce.data(), key.data());
}

bool aeadOpen(std::uint8_t* out, const Secret& key, std::uint64_t counter, ByteView sealed, ByteView ad) {
  const auto nonce = counterNonce(counter);
  // Returns 0 only when the tag verifies; out then holds sealed.size() minus 16 bytes.
  return crypto_aead_chacha20poly1305_ietf_decrypt(out, nullptr, nullptr, sealed.data(), sealed.size(), ad.data(),
                                                   ad.size(), nonce.data(), key.data()) == 0;
}

void xaeadSeal(std::uint8_t* out, ByteView key, ByteView nonce, ByteView plain, ByteView ad) {
  // The 24-byte nonce is large enough to be chosen at random, as makeReply does.
  crypto_aead_xchacha20poly1305_ietf_encrypt(out, nullptr, plain.data(), plain.size(), ad.data(), ad.size(), nullptr,
                                             nonce.data(), key.data());
}

bool xaeadOpen(std::uint8_t* out, ByteView key, ByteView nonce, ByteView sealed, ByteView ad) {
  return crypto_aead_xchacha20poly1305_ietf_decrypt(out, nullptr, nullptr, sealed.data(), sealed.size(), ad.data(),
                                                    ad.size(), nonce.data(), key.data()) == 0;
}

void randomBytes(std::span<std::uint8_t> out) { randombytes_buf(out.data(), out.size()); }

std::uint32_t randomUint32() { return randombytes_random(); }

// Uniform in [0, bound) without modulo bias.
std::uint32_t randomBelow(std::uint32_t bound) { return randombytes_uniform(bound); }

bool equalConstantTime(ByteView a, ByteView b) {
  // Only a length mismatch ends the comparison early; inputs of equal length are compared in
  // constant time.
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

void wipe(std::span<std::uint8_t> bytes) { sodium_memzero(bytes.data(), bytes.size()); }

}  // namespace vorn::wireguard
