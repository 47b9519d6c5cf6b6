#include "relay/config_escapes.hpp"

namespace vorn::relay {
namespace {

constexpr std::size_t escapeLength = 6;  // \uXXXX

// The code unit of a \uXXXX escape starting at `at`, or nothing.
std::optional<unsigned> codeUnitAt(std::string_view json, std::size_t at) {
  if (at > json.size() || json.size() - at < escapeLength || json[at] != '\\' || json[at + 1] != 'u') return std::nullopt;
  unsigned unit = 0;
  for (std::size_t i = at + 2; i < at + escapeLength; ++i) {
    const char c = json[i];
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    unit = unit << 4 | digit;
  }
  return unit;
}

bool isHighSurrogate(unsigned unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(unsigned unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

std::optional<std::string> replaceLoneSurrogateEscapes(std::string_view json) {
  std::optional<std::string> rewritten;
  // Backslashes occur only inside strings, where each one opens an escape of
  // at least two characters; one outside a string is a syntax fault whatever
  // follows it. So stepping from escape to escape needs no string tracking.
  std::size_t at = json.find('\\');
  while (at != std::string_view::npos) {
    std::size_t step = 2;
    if (const auto unit = codeUnitAt(json, at)) {
      step = escapeLength;
      const auto following = codeUnitAt(json, at + escapeLength);
      if (isHighSurrogate(*unit) && following && isLowSurrogate(*following)) {
        step = 2 * escapeLength;
      } else if (isHighSurrogate(*unit) || isLowSurrogate(*unit)) {
        if (!rewritten) rewritten.emplace(json);
        rewritten->replace(at, escapeLength, "\\ufffd");
      }
    }
    at = json.find('\\', at + step);
  }
  return rewritten;
}

}  // namespace vorn::relay
