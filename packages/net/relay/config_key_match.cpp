#include "relay/config_key_match.hpp"

#include "base/utf8.hpp"

namespace vorn::relay {
namespace {

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Under simple case folding only two characters outside ASCII fold onto an
// ASCII letter: the Kelvin sign onto k and the long s onto s. Every other
// non-ASCII character folds to something non-ASCII, so it can never match
// one of our keys, and no full folding table is needed.
char asciiFold(std::string_view sequence) {
  if (sequence.size() == 1) return lowerAscii(sequence[0]);
  if (sequence == "\xE2\x84\xAA") return 'k';
  if (sequence == "\xC5\xBF") return 's';
  return '\0';
}

}  // namespace

bool equalUnderCaseFolding(std::string_view documentKey, std::string_view fieldKey) {
  for (const char wanted : fieldKey) {
    if (documentKey.empty()) return false;
    const auto sequence = utf8::next(documentKey);
    // An ill-formed sequence stands for U+FFFD, which matches no letter.
    if (!sequence.valid || asciiFold(documentKey.substr(0, sequence.length)) != lowerAscii(wanted)) return false;
    documentKey.remove_prefix(sequence.length);
  }
  return documentKey.empty();
}

}  // namespace vorn::relay
