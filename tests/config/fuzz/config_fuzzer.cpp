// libFuzzer entry: the configuration document as the parent writes it to the
// relay's standard input. Any bytes get a Config or an error text, never a
// crash; the text describes the fault in our own words (printable ASCII, no
// bytes of the document), and a decoded Config's secrets can be wiped.
#include "relay/config.hpp"

#include <algorithm>
#include <cstdlib>
#include <string_view>

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view document(reinterpret_cast<const char*>(data), size);
  auto config = vorn::relay::decodeConfig(document);
  if (!config) {
    const std::string& text = config.error().text;
    require(!text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7f; }));
    return 0;
  }
  config->wipeSecrets();
  require(config->PrivateKey.empty() && config->Password.empty());
  for (const auto& peer : config->Peers) require(peer.PresharedKey.empty());
  return 0;
}
