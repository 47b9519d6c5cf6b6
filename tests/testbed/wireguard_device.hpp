#pragma once
// One wireguard-go daemon in a namespace, configured through `wg`.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "testbed/process.hpp"

namespace vorn::testbed {

class Namespace;

class WireguardDevice {
 public:
  // Starts `wireguard-go -f name` inside ns and waits for its control socket.
  // The name must be unique on the machine: control sockets share one folder.
  static Result<std::unique_ptr<WireguardDevice>> start(const Namespace& ns, std::string name);
  ~WireguardDevice();
  WireguardDevice(const WireguardDevice&) = delete;
  WireguardDevice& operator=(const WireguardDevice&) = delete;

  const std::string& name() const { return name_; }
  // The running daemon; valid while it runs (a failed restart leaves none).
  const Process& process() const { return *process_; }

  // Ends the daemon (its interface goes with it) and starts a fresh one,
  // which has to be configured again.
  Result<void> restart();

  // `wg set <name> args...`; secrets are passed as "/dev/stdin" with `input`.
  Result<void> set(const std::vector<std::string>& args, std::string_view input = {}) const;
  Result<std::uint16_t> listenPort() const;
  // Seconds since the epoch of the latest handshake with that peer; 0 when none.
  std::int64_t latestHandshake(const std::string& peerPublicBase64) const;
  struct Transfer {
    std::int64_t received = 0;
    std::int64_t sent = 0;
  };
  Transfer transfer(const std::string& peerPublicBase64) const;

 private:
  WireguardDevice(const Namespace& ns, std::string name);
  Result<void> launch();
  void stop();
  std::string socketPath() const;
  // The rest of the row of `wg show <name> <field>` that starts with that public key.
  std::optional<std::string> showField(const std::string& field, const std::string& peerPublicBase64) const;

  const Namespace& ns_;
  std::string name_;
  std::unique_ptr<Process> process_;
};

}  // namespace vorn::testbed
