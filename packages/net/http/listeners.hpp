#pragma once
// Listening sockets for a pool of single-threaded io_contexts: one per
// context, all on the same port (SO_REUSEPORT), so the kernel gives each new
// connection to exactly one of them and only that context's thread wakes.
// Sockets of another user cannot join the group: the kernel requires the
// same effective user for every socket on the port.
#include "base/error.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <vector>

namespace vorn::http {

struct ListenOptions {
  // Clients that always speak first (HTTP) can be accepted only once their
  // first bytes are there (TCP_DEFER_ACCEPT): accepting and reading then
  // take one wake-up instead of two. Zero accepts at once.
  std::chrono::seconds deferAccept{0};
};

// The error text is the system's message (as from bind or listen).
vorn::Result<std::vector<boost::asio::ip::tcp::acceptor>> listenOnEach(
    const std::vector<boost::asio::any_io_executor>& executors, const boost::asio::ip::tcp::endpoint& endpoint,
    ListenOptions options = {});

}  // namespace vorn::http
