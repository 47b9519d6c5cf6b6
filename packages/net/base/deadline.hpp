#pragma once
// Bounding an awaitable operation by a deadline: when the deadline passes
// first, the operation is cancelled through its cancellation slot.
#include "base/conn.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>

namespace vorn {

// The earlier of two deadlines.
inline Deadline earliest(Deadline a, Deadline b) { return a < b ? a : b; }

// The operation's result, or nullopt when the deadline came first.
template <class T>
asio::awaitable<std::optional<T>> untilDeadline(asio::awaitable<T> operation, Deadline deadline) {
  using namespace asio::experimental::awaitable_operators;
  if (deadline == noDeadline) co_return co_await std::move(operation);
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto outcome = co_await (std::move(operation) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
  co_return std::nullopt;
}

}  // namespace vorn
