#pragma once
// The engine's configuration text (key=value lines, keys in hex) as the
// tests write it, so that each names only what it cares about.
#include <string>
#include <string_view>

namespace vorn::testing {

class EngineConfigText {
 public:
  EngineConfigText& privateKey(std::string_view hex) { return line("private_key", hex); }
  // Starts a peer: the lines after it up to the next peer are its own.
  EngineConfigText& peer(std::string_view publicHex) { return line("public_key", publicHex); }
  EngineConfigText& presharedKey(std::string_view hex) { return line("preshared_key", hex); }
  EngineConfigText& endpoint(std::string_view hostPort) { return line("endpoint", hostPort); }
  EngineConfigText& keepalive(long long seconds) {
    return line("persistent_keepalive_interval", std::to_string(seconds));
  }
  EngineConfigText& allowedIp(std::string_view prefix) { return line("allowed_ip", prefix); }
  EngineConfigText& updateOnly() { return line("update_only", "true"); }
  // Any other line, as given.
  EngineConfigText& line(std::string_view key, std::string_view value);

  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

}  // namespace vorn::testing
