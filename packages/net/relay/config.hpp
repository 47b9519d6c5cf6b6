#pragma once
// The configuration document: the records it decodes into and its reader.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace vorn::relay {

struct Peer {
  std::string PublicKey;
  std::string PresharedKey;
  std::string Endpoint;
  std::vector<std::string> AllowedIPs;
  std::int64_t Keepalive = 0;

  // Overwrites the preshared key with zeros and empties it.
  void wipeSecrets();
};

// Holds what the document said; defaults for absent or zero values are
// applied by the code that uses each field.
struct Config {
  std::string Name;
  std::string PrivateKey;
  std::vector<std::string> Addresses;
  std::vector<std::string> DNS;
  std::int64_t MTU = 0;
  std::vector<Peer> Peers;
  std::string Password;
  std::int64_t IdleSeconds = 0;

  // Overwrites the private key, the password and the preshared keys with
  // zeros and empties them, for when the relay no longer needs them.
  void wipeSecrets();
};

// Reads one JSON document into a fresh Config. The error text describes the
// fault without quoting any string of the document.
Result<Config> decodeConfig(std::string_view bytes);

}  // namespace vorn::relay
