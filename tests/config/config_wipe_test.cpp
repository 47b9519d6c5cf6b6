// No copy of a secret is left behind in memory the document reader frees:
// not of a value a later duplicate replaced, not of the pieces a long value
// is read in, not of a value that grows as its ill-formed UTF-8 is repaired.
//
// This binary replaces the global allocation functions so that it can look
// into every block freed while a document is read and its result released.
#include "relay/config.hpp"

#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace {

bool watched = false;
std::atomic<int> freedHoldingSecret{0};
const char secret[] = "s3cr3t-marker";

void inspect(void* p) {
  if (!watched || p == nullptr) return;
  // Not its first bytes: clearing a string writes its terminator there.
  constexpr std::size_t skipped = 2;
  if (memmem(p, malloc_usable_size(p), secret + skipped, sizeof secret - 1 - skipped) != nullptr) ++freedHoldingSecret;
}

}  // namespace

void* operator new(std::size_t n) {
  if (void* p = std::malloc(n == 0 ? 1 : n)) {
    // Cleared whole, so that only what the reader writes is found in it,
    // never what an earlier owner of the memory left there.
    if (watched) std::memset(p, 0, malloc_usable_size(p));
    return p;
  }
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  inspect(p);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  inspect(p);
  std::free(p);
}

namespace vorn::relay {
namespace {

// `count` copies of the secret, each behind an escape: an escaped string is
// decoded in pieces of a few KiB.
std::string escapedRepeats(int count) {
  std::string value;
  for (int i = 0; i < count; ++i) value += std::string("\\n") + secret;
  return value;
}

TEST(ConfigWipe, NoFreedBlockHoldsASecret) {
  const std::string longer(100, 'x');
  struct Case {
    const char* what;
    std::string document;
  };
  const Case cases[] = {
      {"password replaced by a longer one",
       std::string(R"({"password":")") + secret + R"(-0123456789","password":")" + longer + R"("})"},
      {"key replaced by a longer one",
       std::string(R"({"privateKey":")") + secret + R"(-0123456789","privateKey":")" + longer + R"("})"},
      {"escaped password of 30 KB", R"({"password":")" + escapedRepeats(2000) + R"("})"},
      {"preshared key with ill-formed UTF-8",
       std::string(R"({"peers":[{"presharedKey":")") + secret + std::string(40, '\xFF') + R"("}]})"},
  };
  for (const auto& c : cases) {
    std::string document = c.document;
    freedHoldingSecret = 0;
    watched = true;
    {
      auto decoded = decodeConfig(document);
      ASSERT_TRUE(decoded) << c.what;
      decoded->wipeSecrets();
    }
    watched = false;
    EXPECT_EQ(freedHoldingSecret, 0) << c.what;
  }
}

}  // namespace
}  // namespace vorn::relay
