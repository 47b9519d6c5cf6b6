#pragma once
// The built relay launched as its parent launches it, against a reference
// peer of the testbed, with the helpers the end-to-end suites share.
#include "support/child_process.hpp"
#include "support/raw_http.hpp"
#include "testbed/testbed.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vorn::e2e {

struct RelayOptions {
  std::string name = "e2e";
  std::vector<std::string> addresses;
  std::vector<std::string> dns;
  std::string peerPublicKey;
  std::string endpoint;
  std::vector<std::string> allowedIPs;
  std::string presharedKey;  // base64; empty: none
  std::int64_t idleSeconds = 0;
  std::optional<int> uid;  // runs the relay as this user and group id instead of root
  std::string hostsFile;   // bound over /etc/hosts in the relay's mount namespace
  std::string netns;       // a network namespace (of the testbed) to run the relay in
};

class RelayProcess {
 public:
  static std::unique_ptr<RelayProcess> launch(const testbed::KeyPair& ours, const RelayOptions& options);

  int port() const { return port_; }
  int pid() const { return child_.pid(); }
  const std::string& reply() const { return reply_; }
  testing::ChildProcess& child() { return child_; }
  const std::string& password() const { return password_; }
  std::string credential() const { return testing::basicCredential("vorn", password_); }

  // Sends CONNECT and reads the answer: the confirmation, or an error reply.
  struct Tunnel {
    std::unique_ptr<testing::RawConnection> conn;
    bool established = false;
    std::optional<testing::RawConnection::Response> refusal;
  };
  Tunnel connect(const std::string& target, const std::string& earlyBytes = "");

  // GET of the status document, or the empty string.
  std::string status();

 private:
  explicit RelayProcess(const RelayOptions& options);
  testing::ChildProcess child_;
  std::string password_;
  std::string reply_;
  int port_ = 0;
};

// The handshake seconds of a status document.
std::int64_t handshakeOf(const std::string& statusDocument);

}  // namespace vorn::e2e
