/*
 * Opens, binds and listens on a TCP acceptor, optionally with TCP_DEFER_ACCEPT, and returns the
 * first failing step's error as a failed Result.
 */
#include "http/listeners.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>

namespace vorn::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using DeferAccept = asio::detail::socket_option::integer<IPPROTO_TCP, TCP_DEFER_ACCEPT>;

Result<tcp::acceptor> listenOn(const asio::any_io_executor& executor, const tcp::endpoint& endpoint,
                               ListenOptions options) {
  tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  // Neither SO_REUSEADDR nor SO_REUSEPORT: the port is ours alone.
  acceptor.open(endpoint.protocol(), ec);
  // Each step runs only if every earlier one succeeded, so ec holds the first failure.
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  // A deferAccept of zero or less skips the option; seconds are passed as an int.
  if (!ec && options.deferAccept.count() > 0) {
    acceptor.set_option(DeferAccept(static_cast<int>(options.deferAccept.count())), ec);
  }
  if (ec) return fail(ec.message());
  return acceptor;
}

}  // namespace vorn::http
