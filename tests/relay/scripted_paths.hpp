#pragma once
// A manual clock and dial paths that answer from a script and write down
// what they were asked and by when, for the dialler's and the proxy's rules.
#include "relay/dial_paths.hpp"
#include "manual_time.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace vorn::testing {

class ScriptedPaths final : public relay::DialPaths {
 public:
  struct Call {
    std::string path;    // "tunnel lookup", "host lookup", "tunnel dial" or "direct dial"
    std::string target;  // the name, or address:port
    Deadline deadline;
  };

  // Addresses in this prefix go through the tunnel.
  Prefix tunnelPrefix = *Prefix::parse("10.9.0.0/16");
  std::map<std::string, std::vector<IpAddress>> tunnelNames;
  std::map<std::string, std::vector<IpAddress>> hostNames;

  std::vector<Call> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  int count(const std::string& path) const {
    int n = 0;
    for (const auto& call : calls()) n += call.path == path;
    return n;
  }

  bool InTunnel(const IpAddress& address) const override { return tunnelPrefix.contains(address.unmapped()); }

  boost::asio::awaitable<std::vector<IpAddress>> LookupInTunnel(std::string name, Deadline deadline) override {
    record("tunnel lookup", name, deadline);
    auto it = tunnelNames.find(name);
    co_return it == tunnelNames.end() ? std::vector<IpAddress>{} : it->second;
  }

  boost::asio::awaitable<std::optional<Result<std::vector<IpAddress>>>> LookupOnHost(std::string name,
                                                                                    Deadline deadline) override {
    record("host lookup", name, deadline);
    auto it = hostNames.find(name);
    if (it == hostNames.end()) co_return Result<std::vector<IpAddress>>(fail("no such host"));
    co_return Result<std::vector<IpAddress>>(it->second);
  }

  boost::asio::awaitable<Result<Conn>> DialInTunnel(IpAddress address, std::uint16_t port, Deadline deadline,
                                                    std::function<void()>) override {
    record("tunnel dial", address.toHostString() + ":" + std::to_string(port), deadline);
    co_return fail("the script refuses " + address.toHostString());
  }

  boost::asio::awaitable<Result<Conn>> DialDirect(IpAddress address, std::uint16_t port, Deadline deadline) override {
    record("direct dial", address.toHostString() + ":" + std::to_string(port), deadline);
    co_return fail("the script refuses " + address.toHostString());
  }

 private:
  void record(std::string path, std::string target, Deadline deadline) {
    std::lock_guard lock(mu_);
    calls_.push_back({std::move(path), std::move(target), deadline});
  }

  mutable std::mutex mu_;
  std::vector<Call> calls_;
};

}  // namespace vorn::testing
