#pragma once
// The proxy's one listening socket. No SO_REUSEPORT: a socket that could
// join the port would receive a share of the clients and their credentials,
// so a second bind of the address and port fails, whoever tries it.
#include "base/error.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>

namespace vorn::http {

struct ListenOptions {
  // Clients that always speak first (HTTP) can be accepted only once their
  // first bytes are there (TCP_DEFER_ACCEPT): accepting and reading then
  // take one wake-up instead of two. Zero accepts at once.
  std::chrono::seconds deferAccept{0};
};

// The error text is the system's message (as from bind or listen).
vorn::Result<boost::asio::ip::tcp::acceptor> listenOn(const boost::asio::any_io_executor& executor,
                                                      const boost::asio::ip::tcp::endpoint& endpoint,
                                                      ListenOptions options = {});

}  // namespace vorn::http
