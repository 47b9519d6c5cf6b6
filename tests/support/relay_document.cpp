/*
 * Serialises the relay document by string concatenation, fields in a fixed order, leaving out a
 * peer's presharedKey when empty and idleSeconds when unset.
 */
#include "support/relay_document.hpp"

namespace vorn::testing {

std::string jsonStringList(const std::vector<std::string>& items) {
  std::string out = "[";
  // An empty list gives "[]"; each item after the first is preceded by a comma.
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ",\"" : "\"") + items[i] + "\"";
  return out + "]";
}

std::string RelayDocument::text() const {
  std::string out = "{\"name\":\"" + name + "\",\"privateKey\":\"" + privateKey +
                    "\",\"addresses\":" + jsonStringList(addresses) + ",\"dns\":" + jsonStringList(dns) + ",\"peers\":[";
  for (std::size_t i = 0; i < peers.size(); ++i) {
    const RelayPeer& p = peers[i];
    out += (i ? ",{" : "{");
    out += "\"publicKey\":\"" + p.publicKey + "\",\"endpoint\":\"" + p.endpoint +
           "\",\"allowedIPs\":" + jsonStringList(p.allowedIPs);
    if (!p.presharedKey.empty()) out += ",\"presharedKey\":\"" + p.presharedKey + "\"";
    out += "}";
  }
  out += "],\"password\":\"" + password + "\"";
  // A set value of zero is still written, since only presence is tested.
  if (idleSeconds) out += ",\"idleSeconds\":" + std::to_string(*idleSeconds);
  return out + "}";
}

}  // namespace vorn::testing
