// Sealing and opening 1420-byte transport packets on one core: libsodium's
// ChaCha20-Poly1305 against OpenSSL's EVP one (the engine's TransportCipher).
// Compare the bytes_per_second of each pair; the faster carries the data path.
#include "wireguard/transport_cipher.hpp"

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <array>
#include <vector>

namespace {

constexpr std::size_t packetSize = 1420;
// The Poly1305 tag appended to each sealed packet.
constexpr std::size_t tagSize = 16;

std::array<std::uint8_t, 32> benchKey() {
  std::array<std::uint8_t, 32> key;
  randombytes_buf(key.data(), key.size());
  return key;
}

// Builds a 12-byte IETF nonce: the first four bytes stay zero and the counter goes little-endian
// into bytes 4 to 11, so counter 258 sets byte 4 to 0x02 and byte 5 to 0x01.
std::array<unsigned char, 12> nonceFor(std::uint64_t counter) {
  std::array<unsigned char, 12> nonce{};
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<unsigned char>(counter >> (8 * i));
  return nonce;
}

// Counts only the 1420 payload bytes per iteration; the tag is left out of bytes_per_second.
void count(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(packetSize));
}

void SealLibsodium(benchmark::State& state) {
  const auto key = benchKey();
  // The extra tagSize bytes give in-place encryption room for the tag; each iteration reseals the
  // previous output under a fresh nonce.
  std::vector<std::uint8_t> packet(packetSize + tagSize, 0x5a);
  std::uint64_t counter = 0;
  for (auto _ : state) {
    const auto nonce = nonceFor(counter++);
    crypto_aead_chacha20poly1305_ietf_encrypt(packet.data(), nullptr, packet.data(), packetSize, nullptr, 0, nullptr,
                                              nonce.data(), key.data());
    benchmark::DoNotOptimize(packet.data());
  }
  count(state);
}

void OpenLibsodium(benchmark::State& state) {
  const auto key = benchKey();
  std::vector<std::uint8_t> plain(packetSize, 0x5a), sealed(packetSize + tagSize), out(packetSize);
  // One packet is sealed outside the loop, and every iteration opens that same packet under the
  // same nonce.
  const auto nonce = nonceFor(7);
  crypto_aead_chacha20poly1305_ietf_encrypt(sealed.data(), nullptr, plain.data(), packetSize, nullptr, 0, nullptr,
                                            nonce.data(), key.data());
  for (auto _ : state) {
    const int failed = crypto_aead_chacha20poly1305_ietf_decrypt(out.data(), nullptr, nullptr, sealed.data(),
                                                                 sealed.size(), nullptr, 0, nonce.data(), key.data());
    // Keeping the result stops the decrypt call from being optimized away.
    benchmark::DoNotOptimize(failed);
  }
  count(state);
}

void SealOpenSslEvp(benchmark::State& state) {
  const auto key = benchKey();
  // Built with true here, the cipher is the one that seals; the opener below is built with false.
  vorn::wireguard::TransportCipher cipher(key, true);
  std::vector<std::uint8_t> packet(packetSize + tagSize, 0x5a);
  std::uint64_t counter = 0;
  for (auto _ : state) {
    cipher.seal(counter++, std::span(packet.data(), packetSize), packet.data());
    benchmark::DoNotOptimize(packet.data());
  }
  count(state);
}

void OpenOpenSslEvp(benchmark::State& state) {
  const auto key = benchKey();
  vorn::wireguard::TransportCipher sealer(key, true);
  vorn::wireguard::TransportCipher opener(key, false);
  std::vector<std::uint8_t> sealed(packetSize + tagSize, 0x5a), out(packetSize);
  // Seals under counter 7 so the loop can open it again each time with the same counter.
  sealer.seal(7, std::span(sealed.data(), packetSize), sealed.data());
  for (auto _ : state) {
    const bool ok = opener.open(7, sealed, out.data());
    benchmark::DoNotOptimize(ok);
  }
  count(state);
}

BENCHMARK(SealLibsodium);
BENCHMARK(SealOpenSslEvp);
BENCHMARK(OpenLibsodium);
BENCHMARK(OpenOpenSslEvp);

}  // namespace

int main(int argc, char** argv) {
  // Keys come from randombytes_buf, which needs libsodium initialised; if that fails, the program
  // exits with 1 and no benchmark runs.
  if (sodium_init() < 0) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
