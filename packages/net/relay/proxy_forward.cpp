#include "http/error_reply.hpp"
#include "relay/proxy.hpp"

namespace vorn::relay {

ForwardFunction makeForwarder(std::shared_ptr<Dialer>) {
  return [](http::Exchange& ex) -> boost::asio::awaitable<void> {
    co_await ex.respond(http::errorReply(boost::beast::http::status::bad_gateway,
                                         "vorn-net: plain HTTP forwarding is not available yet"));
  };
}

}  // namespace vorn::relay
