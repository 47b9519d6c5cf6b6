#include "base/base64.hpp"

#include <string.h>  // explicit_bzero

#include <array>
#include <cstdint>

namespace vorn::base64 {
namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> makeTable() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto table = makeTable();

}  // namespace

std::string encode(std::string_view bytes) {
  std::string out;
  out.reserve(encodedSize(bytes.size()));
  encodeTo(out, bytes);
  return out;
}

void encodeTo(std::string& out, std::string_view bytes) {
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  if (std::size_t rest = bytes.size() - i; rest > 0) {
    std::uint32_t v = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0);
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += rest == 2 ? alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
}

std::optional<std::vector<unsigned char>> decode(std::string_view text) {
  // Keys pass through here: the cleaned copy and a partly decoded output are
  // wiped on every way out that does not hand them to the caller.
  std::string clean;
  clean.reserve(text.size());
  std::vector<unsigned char> out;
  struct Wipe {
    std::string& clean;
    std::vector<unsigned char>& out;
    ~Wipe() {
      explicit_bzero(clean.data(), clean.size());
      // An empty vector may have no storage at all: nothing to wipe then.
      if (!out.empty()) explicit_bzero(out.data(), out.size());
    }
  } wipe{clean, out};
  for (char c : text)
    if (c != '\r' && c != '\n') clean += c;
  if (clean.size() % 4 != 0) return std::nullopt;
  out.reserve(clean.size() / 4 * 3);
  for (std::size_t i = 0; i < clean.size(); i += 4) {
    bool last = i + 4 == clean.size();
    int pads = 0;
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = clean[i + k];
      if (c == '=') {
        // Padding only at the end of the last group, and at most two.
        if (!last || k < 2) return std::nullopt;
        ++pads;
        v <<= 6;
        continue;
      }
      if (pads > 0) return std::nullopt;
      auto d = table[static_cast<unsigned char>(c)];
      if (d < 0) return std::nullopt;
      v = v << 6 | static_cast<std::uint32_t>(d);
    }
    out.push_back(static_cast<unsigned char>(v >> 16));
    if (pads < 2) out.push_back(static_cast<unsigned char>(v >> 8));
    if (pads < 1) out.push_back(static_cast<unsigned char>(v));
  }
  std::vector<unsigned char> decoded;
  decoded.swap(out);  // the caller's now: the wipe leaves it alone
  return decoded;
}

}  // namespace vorn::base64
