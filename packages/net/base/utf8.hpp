#pragma once
// UTF-8 validation shared by the JSON reader and writer. Ill-formed input is
// cut at the longest prefix that could still have begun a well-formed
// sequence (at least one byte), so each such piece becomes one U+FFFD.
#include <cstddef>
#include <string>
#include <string_view>

namespace vorn::utf8 {

inline constexpr std::string_view replacementCharacter = "\xEF\xBF\xBD";

struct Sequence {
  std::size_t length;  // bytes taken from the input, at least 1
  bool valid;
};

// The sequence at the start of `bytes`, which must not be empty.
Sequence next(std::string_view bytes);

// Appends `bytes` to `out` with every ill-formed piece replaced by U+FFFD.
void appendRepaired(std::string& out, std::string_view bytes);

}  // namespace vorn::utf8
