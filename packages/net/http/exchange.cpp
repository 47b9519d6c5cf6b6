/*
 * Writes a handler's response or hands the socket over, setting the flags that reusable() reads to
 * decide whether the connection serves another request.
 */
#include "http/exchange.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/write.hpp>

namespace vorn::http {

namespace asio = boost::asio;
namespace bhttp = beast::http;
using asio::use_awaitable;

asio::awaitable<void> Exchange::respond(Response response) {
  // Unless the body was fully parsed or the handler consumed it, the connection closes, since
  // leftover body bytes would be read as the next request.
  bool keepAlive = request().keep_alive() && (parser_.is_done() || bodyConsumed_);
  response.version(request().version() == 10 ? 10 : 11);
  response.keep_alive(keepAlive);
  // The length is computed before a HEAD body is cleared.
  response.prepare_payload();
  // A HEAD answer carries the length its GET would have, and no body.
  if (request().method() == bhttp::verb::head) response.body().clear();
  ErrorCode ec;
  co_await bhttp::async_write(stream_, response, asio::redirect_error(use_awaitable, ec));
  // A failed write leaves the connection unusable, so it is marked for dropping.
  markResponded(keepAlive && !ec);
  if (ec) abort();
}

std::optional<Hijacked> Exchange::hijack() {
  if (responded_ || hijacked_) return std::nullopt;
  hijacked_ = true;
  // The read buffer moves with the socket, keeping bytes already read past the head.
  Hijacked h{makeTcpConn(stream_.release_socket()), std::move(buffer_)};
  if (released_) released_();
  return h;
}

bool Exchange::reusable() const { return !hijacked_ && !aborted_ && responded_ && keepAlive_; }

}  // namespace vorn::http
