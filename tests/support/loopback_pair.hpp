#pragma once
// Two connected TCP sockets on 127.0.0.1: the near one for the code under
// test, the far one for the test's own reads and writes. Each may live on
// its own io_context.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace vorn::testing {

struct LoopbackPair {
  boost::asio::ip::tcp::socket near;
  boost::asio::ip::tcp::socket far;
};

inline LoopbackPair loopbackPair(boost::asio::io_context& nearIo, boost::asio::io_context& farIo) {
  using tcp = boost::asio::ip::tcp;
  tcp::acceptor acceptor(farIo, {boost::asio::ip::address_v4::loopback(), 0});
  tcp::socket far(farIo);
  far.connect(acceptor.local_endpoint());
  tcp::socket near(nearIo);
  acceptor.accept(near);
  return {std::move(near), std::move(far)};
}

inline LoopbackPair loopbackPair(boost::asio::io_context& io) { return loopbackPair(io, io); }

}  // namespace vorn::testing
