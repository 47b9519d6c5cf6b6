#pragma once
// The proxy's credential, kept only as a digest under a random key: the
// password and the header value it makes never stay in memory, and a check
// compares two digests of the same length, so its timing shows neither
// where a wrong value differs nor how long the right one is.
#include <sodium.h>

#include <array>
#include <string_view>

namespace vorn::relay {

class Credential {
 public:
  // For the user "vorn" and this password; the caller wipes its own copy.
  explicit Credential(std::string_view password);
  ~Credential();

  // True when a header value is exactly "Basic " and the base64 of
  // "vorn:" and the password, padding included.
  bool matches(std::string_view headerValue) const;

 private:
  using Digest = std::array<unsigned char, crypto_generichash_BYTES>;
  Digest digestOf(std::string_view text) const;

  std::array<unsigned char, crypto_generichash_KEYBYTES> key_{};
  Digest expected_{};
};

}  // namespace vorn::relay
