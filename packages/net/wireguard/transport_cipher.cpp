#include "wireguard/transport_cipher.hpp"

// EVP_CIPHER_meth_dup is deprecated in OpenSSL 3 but supported; see transportAead.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/evp.h>

#include <array>
#include <cstdlib>

namespace vorn::wireguard {
namespace {

// A copy of OpenSSL's built-in ChaCha20-Poly1305 as a cipher method of its
// own, which OpenSSL runs directly instead of fetching the cipher from its
// default provider. That fetch builds every cipher the provider has: about
// 2 MiB of resident memory for the one we use. The same assembly does the
// work either way, and each packet skips the provider's parameter passing.
const EVP_CIPHER* transportAead() {
  static EVP_CIPHER* cipher = EVP_CIPHER_meth_dup(EVP_chacha20_poly1305());
  return cipher;
}

std::array<unsigned char, 12> nonceFor(std::uint64_t counter) {
  std::array<unsigned char, 12> nonce{};
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<unsigned char>(counter >> (8 * i));
  return nonce;
}

}  // namespace

TransportCipher::TransportCipher(std::span<const std::uint8_t, 32> key, bool forSealing) : ctx_(EVP_CIPHER_CTX_new()) {
  const std::array<unsigned char, 12> zero{};
  // Without a context or the cipher nothing could be sent safely; these only
  // fail when memory is exhausted.
  if (ctx_ == nullptr || EVP_CipherInit_ex(ctx_, transportAead(), nullptr, key.data(), zero.data(),
                                           forSealing ? 1 : 0) != 1) {
    std::abort();
  }
}

TransportCipher::~TransportCipher() { EVP_CIPHER_CTX_free(ctx_); }

void TransportCipher::seal(std::uint64_t counter, std::span<const std::uint8_t> plain, std::uint8_t* out) {
  const auto nonce = nonceFor(counter);
  int written = 0;
  EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce.data(), 1);
  if (!plain.empty()) EVP_CipherUpdate(ctx_, out, &written, plain.data(), static_cast<int>(plain.size()));
  int tail = 0;
  EVP_CipherFinal_ex(ctx_, out + written, &tail);
  EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, tagSize, out + plain.size());
}

bool TransportCipher::open(std::uint64_t counter, std::span<const std::uint8_t> sealed, std::uint8_t* out) {
  if (sealed.size() < tagSize) return false;
  const auto nonce = nonceFor(counter);
  const std::size_t length = sealed.size() - tagSize;
  // EVP wants a writable tag buffer; copy it out before out may overwrite it.
  std::array<unsigned char, tagSize> tag;
  std::copy(sealed.begin() + static_cast<std::ptrdiff_t>(length), sealed.end(), tag.begin());
  int written = 0;
  EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce.data(), 0);
  EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, tagSize, tag.data());
  if (length > 0 && EVP_CipherUpdate(ctx_, out, &written, sealed.data(), static_cast<int>(length)) != 1) return false;
  int tail = 0;
  return EVP_CipherFinal_ex(ctx_, out + written, &tail) == 1;
}

}  // namespace vorn::wireguard
