#include "base/utf8.hpp"

namespace vorn::utf8 {
namespace {

struct Range {
  unsigned char low;
  unsigned char high;
};

constexpr Range continuation{0x80, 0xBF};

// The allowed range of the second byte after a lead byte; the bytes after it
// are plain continuation bytes. Excluding overlong forms, surrogates and
// values above U+10FFFF is all done by narrowing the second byte.
Range secondByteRange(unsigned char lead) {
  switch (lead) {
    case 0xE0: return {0xA0, 0xBF};
    case 0xED: return {0x80, 0x9F};
    case 0xF0: return {0x90, 0xBF};
    case 0xF4: return {0x80, 0x8F};
    default: return continuation;
  }
}

std::size_t sequenceLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

}  // namespace

Sequence next(std::string_view bytes) {
  const auto lead = static_cast<unsigned char>(bytes[0]);
  const std::size_t length = sequenceLength(lead);
  if (length == 0) return {1, false};
  for (std::size_t i = 1; i < length; ++i) {
    if (i >= bytes.size()) return {i, false};
    const Range allowed = i == 1 ? secondByteRange(lead) : continuation;
    const auto byte = static_cast<unsigned char>(bytes[i]);
    if (byte < allowed.low || byte > allowed.high) return {i, false};
  }
  return {length, true};
}

void appendRepaired(std::string& out, std::string_view bytes) {
  while (!bytes.empty()) {
    // Runs of ASCII are the common case and need no decoding.
    std::size_t ascii = 0;
    while (ascii < bytes.size() && static_cast<unsigned char>(bytes[ascii]) < 0x80) ++ascii;
    out.append(bytes.substr(0, ascii));
    bytes.remove_prefix(ascii);
    if (bytes.empty()) break;
    const Sequence sequence = next(bytes);
    out.append(sequence.valid ? bytes.substr(0, sequence.length) : replacementCharacter);
    bytes.remove_prefix(sequence.length);
  }
}

}  // namespace vorn::utf8
