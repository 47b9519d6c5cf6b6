#pragma once
#include <string>

namespace vorn::relay {

// Zeroes the whole buffer of `text`, including bytes left beyond its length
// by earlier contents, and empties it.
void wipeText(std::string& text);

}  // namespace vorn::relay
