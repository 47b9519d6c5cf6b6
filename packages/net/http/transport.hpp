#pragma once
// The forwarding transport: upstream connections for forwarded requests,
// dialled through a given dial function (TLS for https), and a pool of idle
// keep-alive connections per scheme, host and port.
#include "base/conn.hpp"
#include "base/error.hpp"
#include "http/forward_target.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace vorn::http {

// Dials "host:port" and returns the connection or the dialler's error text.
using DialFunction = std::function<boost::asio::awaitable<vorn::Result<vorn::Conn>>(std::string address)>;

struct TransportOptions {
  std::size_t maxIdlePerDestination = 8;
  std::chrono::steady_clock::duration idleTimeout = std::chrono::seconds(90);
  // How long a connection put back beyond maxIdlePerDestination may wait
  // for a taker before it is closed.
  std::chrono::steady_clock::duration surplusGrace = std::chrono::seconds(1);
  // Trust for https origins; null means the system's CA store.
  std::shared_ptr<boost::asio::ssl::context> tls;
};

class IdleWatch;

// A connection lent out for one exchange.
struct Upstream {
  Conn conn;
  boost::beast::flat_buffer buffer;  // read-ahead of the response parser
  bool reused = false;               // came from the pool
  std::string poolKey;
  IdleWatch* watch = nullptr;  // lives as long as conn
};

class Transport {
 public:
  explicit Transport(DialFunction dial, TransportOptions options = {});
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Lends the most recently idled pooled connection to the target's origin,
  // or dials a new one and, for https, runs the TLS handshake on it.
  boost::asio::awaitable<Result<Upstream>> Connect(const Target& target);
  // Takes back a connection whose exchange ended cleanly, with nothing
  // unread, and keeps it for reuse. Anything else must be closed instead.
  void Release(Upstream upstream);

 private:
  class Pool;
  boost::asio::ssl::context& tlsContext();

  DialFunction dial_;
  std::once_flag tlsOnce_;
  std::shared_ptr<boost::asio::ssl::context> tls_;  // set once, by tlsContext
  std::shared_ptr<Pool> pool_;
};

}  // namespace vorn::http
