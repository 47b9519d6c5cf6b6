#pragma once
// Layers of an upstream connection of the forwarding transport: a watch that
// notices an idle pooled connection ending, and TLS, each again a Conn.
#include "base/conn.hpp"
#include "base/error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>

#include <functional>
#include <memory>
#include <string>

namespace vorn::http {

// Keeps one read pending while a connection idles in the pool, so that an
// origin closing it (or sending out of turn) is seen at once rather than by
// the next request that would use it.
class IdleWatch {
 public:
  virtual ~IdleWatch() = default;
  // Starts the read. If it completes while nobody reads the connection,
  // onEnd runs (on some thread of the connection's executor); otherwise its
  // result goes to the next reader, as if that reader had made it.
  virtual void watch(std::function<void()> onEnd) = 0;
};

struct WatchedConn {
  Conn conn;
  IdleWatch* watch;  // lives as long as conn
};
WatchedConn makeWatchedConn(Conn inner);

// The client side of TLS over `inner`, with the server name sent and the
// certificate checked against `host` (a name or an IP address).
boost::asio::awaitable<Result<Conn>> tlsClientHandshake(Conn inner, boost::asio::ssl::context& context,
                                                        const std::string& host);

// TLS settings for origins when none are given: the system's CA store.
std::shared_ptr<boost::asio::ssl::context> systemTlsContext();

}  // namespace vorn::http
