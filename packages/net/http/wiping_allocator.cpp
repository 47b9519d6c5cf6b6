/*
 * Backs wipeBytes with OpenSSL's cleanse, whose stores the compiler cannot optimise away.
 */
#include "http/wiping_allocator.hpp"

#include <openssl/crypto.h>

namespace vorn::http {

void wipeBytes(void* data, std::size_t n) {
  if (n != 0) OPENSSL_cleanse(data, n);
}

}  // namespace vorn::http
