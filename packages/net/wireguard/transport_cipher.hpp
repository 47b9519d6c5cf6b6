#pragma once
// ChaCha20-Poly1305 for transport data, one direction of one session.
// OpenSSL's EVP implementation measured about twice as fast as libsodium's
// on 1420-byte packets (bench/wireguard), so the data path uses it; the key
// is set up once and each packet only supplies its nonce.
#include <cstddef>
#include <cstdint>
#include <span>

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace vorn::wireguard {

class TransportCipher {
 public:
  static constexpr std::size_t tagSize = 16;

  // Encrypting or decrypting context for the 32-byte key.
  TransportCipher(std::span<const std::uint8_t, 32> key, bool forSealing);
  ~TransportCipher();  // the context's key schedule is cleansed on free
  TransportCipher(const TransportCipher&) = delete;
  TransportCipher& operator=(const TransportCipher&) = delete;

  // Writes plain.size() + 16 bytes to out; out may equal plain.data().
  void seal(std::uint64_t counter, std::span<const std::uint8_t> plain, std::uint8_t* out);
  // Writes sealed.size() - 16 bytes to out; false when authentication fails.
  [[nodiscard]] bool open(std::uint64_t counter, std::span<const std::uint8_t> sealed, std::uint8_t* out);

 private:
  EVP_CIPHER_CTX* ctx_;
};

}  // namespace vorn::wireguard
