#pragma once
// The forwarding proxy: sends an absolute-URI request on to its origin
// through the transport and streams the answer back to the client.
#include "http/exchange.hpp"
#include "http/transport.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace vorn::http {

class ForwardingProxy {
 public:
  explicit ForwardingProxy(std::shared_ptr<Transport> transport);

  // Forwards the request of `ex` (target an absolute URI, Proxy-Authorization
  // already deleted) and answers the client. A failure before the response
  // head gets 502 with "vorn-net: " and the error text; a failure after it
  // drops the client connection without a text.
  boost::asio::awaitable<void> Serve(Exchange& ex);

 private:
  std::shared_ptr<Transport> transport_;
};

}  // namespace vorn::http
