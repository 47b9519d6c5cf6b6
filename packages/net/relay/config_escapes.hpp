#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace vorn::relay {

// The JSON text with every \u escape of an unpaired UTF-16 surrogate rewritten
// as \ufffd, or nothing when there is none. The parser refuses such escapes,
// but they stand for no character, just like invalid UTF-8, and are read the
// same way: as U+FFFD. Each rewrite keeps the length of the text.
std::optional<std::string> replaceLoneSurrogateEscapes(std::string_view json);

}  // namespace vorn::relay
