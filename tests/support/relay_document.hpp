#pragma once
// The relay's configuration document as a parent writes it, for tests that
// launch the relay with a working configuration. Tests of the decoder write
// their JSON by hand instead, to feed it what no builder would.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vorn::testing {

// A JSON array of the items as strings; the items are written unescaped.
std::string jsonStringList(const std::vector<std::string>& items);

struct RelayPeer {
  std::string publicKey;  // base64
  std::string endpoint;
  std::vector<std::string> allowedIPs;
  std::string presharedKey;  // base64; empty: none
};

struct RelayDocument {
  std::string name;
  std::string privateKey;  // base64
  std::vector<std::string> addresses;
  std::vector<std::string> dns;
  std::vector<RelayPeer> peers;
  std::string password;
  std::optional<std::int64_t> idleSeconds;  // none: the relay's default

  std::string text() const;
};

}  // namespace vorn::testing
