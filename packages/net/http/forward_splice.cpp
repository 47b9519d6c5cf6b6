#include "http/forward_splice.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <vector>

namespace vorn::http {
namespace {

namespace asio = boost::asio;
using asio::use_awaitable;

asio::awaitable<void> pump(Conn& from, Conn& to) {
  std::vector<char> piece(32 * 1024);
  for (;;) {
    ErrorCode ec;
    std::size_t n = co_await from.async_read_some(asio::buffer(piece), asio::redirect_error(use_awaitable, ec));
    if (ec) co_return;
    co_await asio::async_write(to, asio::buffer(piece.data(), n), asio::redirect_error(use_awaitable, ec));
    if (ec) co_return;
  }
}

}  // namespace

asio::awaitable<void> splice(Conn& a, Conn& b) {
  auto executor = co_await asio::this_coro::executor;
  // Closing both connections is what stops the other direction, whatever
  // kind of stream it is; the timer only wakes this coroutine at the end.
  asio::steady_timer bothDone(executor, asio::steady_timer::time_point::max());
  int running = 2;
  auto direction = [&](Conn& from, Conn& to) -> asio::awaitable<void> {
    // Spawned detached: whatever ends a direction must end it here, or the
    // wait below would never see it go.
    try {
      co_await pump(from, to);
    } catch (const std::exception&) {
    }
    a.close();
    b.close();
    if (--running == 0) bothDone.cancel();
  };
  asio::co_spawn(executor, direction(a, b), asio::detached);
  asio::co_spawn(executor, direction(b, a), asio::detached);
  ErrorCode ignored;
  while (running > 0) co_await bothDone.async_wait(asio::redirect_error(use_awaitable, ignored));
}

}  // namespace vorn::http
