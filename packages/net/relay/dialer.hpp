#pragma once
// The split dialler: resolves a host (cache, tunnel DNS, system resolver) and
// connects each address through the tunnel or directly, as the allowed
// prefixes decide.
#include "base/conn.hpp"
#include "base/error.hpp"
#include "base/ip.hpp"
#include "relay/dial_paths.hpp"
#include "relay/host_lookup.hpp"
#include "relay/time_source.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <map>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::relay {

class Tunnel;

using AddressList = std::shared_ptr<const std::vector<IpAddress>>;

class Dialer {
 public:
  // `lookup` answers for names the tunnel's DNS does not know.
  Dialer(std::shared_ptr<Tunnel> tunnel, std::chrono::steady_clock::duration directTimeout,
         HostLookup lookup = systemHostLookup);
  // Decides over `paths` by `time`: the name cache's lifetime, the tunnel
  // DNS limit and a direct connection's limit are counted on it.
  Dialer(std::shared_ptr<DialPaths> paths, std::chrono::steady_clock::duration directTimeout,
         const TimeSource& time = steadyTime());

  // One connected TCP stream to "host:port"; the network text is not read.
  // The deadline bounds resolution and connecting. `onConnected`, when given,
  // runs once the connection is established, on whichever thread saw that,
  // before this completes.
  boost::asio::awaitable<Result<Conn>> DialContext(Deadline deadline, std::string_view network, std::string address,
                                                   std::function<void()> onConnected = {});

  boost::asio::awaitable<Result<AddressList>> resolve(Deadline deadline, std::string host);

  // Names the cache holds now, expired ones not yet dropped among them.
  std::size_t CachedNames();

 private:
  struct cached {
    AddressList addrs;
    std::chrono::nanoseconds at;  // on time_
  };

  Deadline now() const { return timePointOf(time_); }
  // `name` is looked up; `host`, as the caller gave it, names it in errors.
  boost::asio::awaitable<Result<std::vector<IpAddress>>> systemLookup(Deadline deadline, std::string host,
                                                                      std::string name);

  std::shared_ptr<DialPaths> paths_;
  std::chrono::steady_clock::duration directTimeout_;
  const TimeSource& time_;
  // Drops the expired entries once the cache has doubled since the last
  // time, so that it holds about the names of the last minute, not every
  // name ever asked for. Called with mu_ held.
  void dropExpired();

  std::mutex mu_;  // guards the fields below; never held across a lookup or a connect
  std::map<std::string, cached> cache_;
  std::size_t dropAt_;
};

// A host name as it is cached and looked up: ASCII in lower case, an
// international name in its A-label form; nullopt when it is no valid name.
std::optional<std::string> lookupName(std::string_view host);

// The port of a TCP service: a decimal number or a name the system knows.
Result<std::uint16_t> tcpPort(const std::string& port);

}  // namespace vorn::relay
