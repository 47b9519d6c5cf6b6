// CONNECT tunnelling: dial the target, confirm, take the client connection
// over, and copy bytes both ways until both directions have ended, each end
// passed on as a half-close.
#include "http/error_reply.hpp"
#include "http/splice.hpp"
#include "relay/proxy.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>

#include <atomic>

namespace vorn::relay {

namespace bhttp = boost::beast::http;

namespace {

constexpr auto dialLimit = std::chrono::seconds(30);
constexpr std::string_view confirmation = "HTTP/1.1 200 Connection Established\r\n\r\n";
constexpr std::size_t earlyLimit = 64 * 1024;

// Completes once the client has gone before the confirmation: its end of
// stream, or a failed read. Once `confirming` is set the client may
// half-close the tunnel, as the confirmation allows even before this thread
// hears the dial is done; that end is left to the copy. Bytes it sends
// meanwhile join those read behind the request head, which the tunnel passes
// on first; past a bound they wait in the socket, and a departure behind
// them goes unseen until the dial ends.
asio::awaitable<void> clientLeaves(http::Exchange& ex, const std::atomic<bool>& confirming) {
  auto& socket = ex.stream().socket();
  http::ReadBuffer& early = ex.buffer();
  while (early.size() < earlyLimit) {
    // Read before waiting: bytes already there need no trip through the
    // event loop.
    auto room = early.prepare(earlyLimit - early.size());
    const ssize_t n = ::recv(socket.native_handle(), room.data(), room.size(), MSG_DONTWAIT);
    if (n > 0) {
      early.commit(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || errno != EAGAIN) {
      if (!confirming.load(std::memory_order_acquire)) co_return;
      break;
    }
    ErrorCode ec;
    co_await socket.async_wait(asio::ip::tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
  asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
  // A timer that never expires ends only by cancellation, once the dial is
  // done; the dial's outcome is what counts then.
}

}  // namespace

asio::awaitable<void> Proxy::serveConnect(http::Exchange& ex) {
  const std::string target(ex.request().target());
  // The confirmation leaves the moment the connection is established, from
  // the thread that saw it (the tunnel's, for a tunnel address), without
  // waiting for this one to wake up. The send does not block: whatever the
  // socket could not take at once is written below.
  std::size_t confirmed = 0;
  std::atomic<bool> confirming{false};
  auto confirm = [client = ex.stream().socket().native_handle(), &confirmed, &confirming] {
    confirming.store(true, std::memory_order_release);
    const ssize_t sent = ::send(client, confirmation.data(), confirmation.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    confirmed = sent > 0 ? static_cast<std::size_t>(sent) : 0;
  };
  using namespace asio::experimental::awaitable_operators;
  auto dialed = co_await (dialer_->DialContext(timePointOf(time_) + dialLimit, "tcp", target, confirm) ||
                          clientLeaves(ex, confirming));
  if (dialed.index() == 1) {
    // Whatever the dial had under way was cancelled with it; the client
    // hears nothing more.
    ex.abort();
    co_return;
  }
  auto& upstream = std::get<0>(dialed);
  if (!upstream) {
    // Bytes the client sent behind the head were meant for the tunnel, and
    // some may already be read as such: none of them may be taken for a
    // next request, so the connection ends with the answer.
    ex.request().keep_alive(false);
    co_await ex.respond(http::errorReply(bhttp::status::bad_gateway, "vorn-net: " + upstream.error().text));
    co_return;
  }
  auto client = ex.hijack();
  if (!client) {
    upstream->close();
    co_return;
  }
  Conn& up = *upstream;
  Conn& down = client->conn;

  ErrorCode ec;
  if (confirmed < confirmation.size()) {
    co_await asio::async_write(down, asio::buffer(confirmation.substr(confirmed)),
                               asio::redirect_error(asio::use_awaitable, ec));
  }
  if (ec) {
    up.close();
    down.close();
    co_return;
  }
  co_await http::splice(down, up, &client->buffer, {.onPiece = [this] { touch(); }});
}

}  // namespace vorn::relay
