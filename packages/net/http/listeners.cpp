#include "http/listeners.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>

namespace vorn::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using DeferAccept = asio::detail::socket_option::integer<IPPROTO_TCP, TCP_DEFER_ACCEPT>;
using ReusePort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

Result<std::vector<tcp::acceptor>> listenOnEach(const std::vector<asio::any_io_executor>& executors,
                                                const tcp::endpoint& endpoint, ListenOptions options) {
  std::vector<tcp::acceptor> acceptors;
  tcp::endpoint bound = endpoint;
  for (const auto& executor : executors) {
    tcp::acceptor& acceptor = acceptors.emplace_back(executor);
    boost::system::error_code ec;
    acceptor.open(bound.protocol(), ec);
    if (!ec) acceptor.set_option(ReusePort(true), ec);
    // The first socket takes the port (perhaps chosen by the system); the
    // others join it.
    if (!ec) acceptor.bind(bound, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec && options.deferAccept.count() > 0) {
      acceptor.set_option(DeferAccept(static_cast<int>(options.deferAccept.count())), ec);
    }
    if (!ec) bound = acceptor.local_endpoint(ec);
    if (ec) return fail(ec.message());
  }
  return acceptors;
}

}  // namespace vorn::http
