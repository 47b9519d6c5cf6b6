// The data path's cipher against libsodium's independent implementation of
// the same construction, and its refusal of anything altered.
#include "wireguard/transport_cipher.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <vector>

namespace vorn::wireguard {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::array<std::uint8_t, 32> randomKey() {
  std::array<std::uint8_t, 32> key;
  randombytes_buf(key.data(), key.size());
  return key;
}

// The transport nonce: four zero bytes, then the counter little-endian.
std::array<std::uint8_t, 12> nonceFor(std::uint64_t counter) {
  std::array<std::uint8_t, 12> nonce{};
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
  return nonce;
}

Bytes sodiumSeal(const std::array<std::uint8_t, 32>& key, std::uint64_t counter, const Bytes& plain) {
  Bytes sealed(plain.size() + TransportCipher::tagSize);
  const auto nonce = nonceFor(counter);
  crypto_aead_chacha20poly1305_ietf_encrypt(sealed.data(), nullptr, plain.data(), plain.size(), nullptr, 0, nullptr,
                                            nonce.data(), key.data());
  return sealed;
}

TEST(TransportCipher, MatchesAnIndependentImplementationBothWays) {
  ASSERT_GE(sodium_init(), 0);
  const auto key = randomKey();
  TransportCipher sealer(key, true);
  TransportCipher opener(key, false);
  struct Case {
    std::size_t size;
    std::uint64_t counter;
  };
  for (const Case& c : {Case{0, 0}, Case{1, 1}, Case{63, 2}, Case{64, 255}, Case{1420, 0x0102030405060708},
                        Case{65535, ~std::uint64_t{0} - 1}}) {
    SCOPED_TRACE(c.size);
    Bytes plain(c.size);
    // libsodium declares the buffer non-null, and an empty vector's may be null.
    if (!plain.empty()) randombytes_buf(plain.data(), plain.size());
    const Bytes expected = sodiumSeal(key, c.counter, plain);

    Bytes sealed(plain.size() + TransportCipher::tagSize);
    sealer.seal(c.counter, plain, sealed.data());
    EXPECT_EQ(sealed, expected);

    Bytes opened(plain.size());
    ASSERT_TRUE(opener.open(c.counter, expected, opened.data()));
    EXPECT_EQ(opened, plain);

    // In place, as the engine seals a packet in its own buffer.
    Bytes buffer = plain;
    buffer.resize(plain.size() + TransportCipher::tagSize);
    sealer.seal(c.counter, std::span(buffer.data(), plain.size()), buffer.data());
    EXPECT_EQ(buffer, expected);
  }
}

TEST(TransportCipher, RefusesAlteredPacketsAndWrongCounters) {
  ASSERT_GE(sodium_init(), 0);
  const auto key = randomKey();
  TransportCipher opener(key, false);
  Bytes plain(1420);
  randombytes_buf(plain.data(), plain.size());
  const Bytes sealed = sodiumSeal(key, 7, plain);
  Bytes out(plain.size());

  for (const std::size_t position : {std::size_t{0}, plain.size() - 1, plain.size(), sealed.size() - 1}) {
    SCOPED_TRACE(position);
    Bytes altered = sealed;
    altered[position] ^= 0x01;
    EXPECT_FALSE(opener.open(7, altered, out.data()));
  }
  EXPECT_FALSE(opener.open(8, sealed, out.data()));
  EXPECT_FALSE(opener.open(7, std::span(sealed.data(), TransportCipher::tagSize - 1), out.data()));
  TransportCipher otherKey(randomKey(), false);
  EXPECT_FALSE(otherKey.open(7, sealed, out.data()));
  // A refusal leaves the context usable for the next packet.
  ASSERT_TRUE(opener.open(7, sealed, out.data()));
  EXPECT_EQ(out, plain);
}

}  // namespace
}  // namespace vorn::wireguard
