/*
 * Zeroes the string's whole capacity through libsodium, then empties it.
 */
#include "relay/config_wipe.hpp"

#include <sodium.h>

namespace vorn::relay {

void wipeText(std::string& text) {
  text.resize(text.capacity());
  sodium_memzero(text.data(), text.size());
  text.clear();
}

}  // namespace vorn::relay
