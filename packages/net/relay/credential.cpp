#include "relay/credential.hpp"

#include "base/base64.hpp"

#include <cstdlib>
#include <string>

namespace vorn::relay {
namespace {

constexpr std::string_view scheme = "Basic ";
constexpr std::string_view user = "vorn:";

}  // namespace

Credential::Credential(std::string_view password) {
  // Fails only without a source of randomness, and then no key here could be trusted.
  if (sodium_init() < 0) std::abort();
  randombytes_buf(key_.data(), key_.size());
  // Each text is reserved at its final size, so that growing never leaves a
  // copy behind.
  std::string pair;
  pair.reserve(user.size() + password.size());
  pair += user;
  pair += password;
  std::string value;
  value.reserve(scheme.size() + base64::encodedSize(pair.size()));
  value += scheme;
  base64::encodeTo(value, pair);
  expected_ = digestOf(value);
  sodium_memzero(pair.data(), pair.size());
  sodium_memzero(value.data(), value.size());
}

Credential::~Credential() {
  sodium_memzero(key_.data(), key_.size());
  sodium_memzero(expected_.data(), expected_.size());
}

bool Credential::matches(std::string_view headerValue) const {
  const Digest given = digestOf(headerValue);
  return sodium_memcmp(given.data(), expected_.data(), given.size()) == 0;
}

Credential::Digest Credential::digestOf(std::string_view text) const {
  Digest digest;
  crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                     key_.data(), key_.size());
  return digest;
}

}  // namespace vorn::relay
