#pragma once
// The byte copy of a switched-protocols connection.
#include "base/conn.hpp"

#include <boost/asio/awaitable.hpp>

namespace vorn::http {

// Copies bytes both ways between `a` and `b` until either direction ends,
// then closes both. Runs on the caller's executor, which must be a strand
// or single-threaded.
boost::asio::awaitable<void> splice(Conn& a, Conn& b);

}  // namespace vorn::http
