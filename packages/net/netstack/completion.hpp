#pragma once
// A completion handler taken on the caller's thread and completed later from
// the tunnel executor: it runs on its own associated executor (the caller's),
// which is kept busy meanwhile so that its event loop does not run dry.
#include <boost/asio/any_completion_executor.hpp>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>

#include <optional>
#include <tuple>
#include <utility>

namespace vorn::netstack {

template <class... Args>
class Completion {
 public:
  using Handler = boost::asio::any_completion_handler<void(Args...)>;

  Completion() = default;
  Completion(Handler handler, boost::asio::any_io_executor tunnel)
      : tunnel_(std::move(tunnel)),
        executor_(boost::asio::prefer(boost::asio::get_associated_executor(handler, tunnel_),
                                      boost::asio::execution::outstanding_work.tracked)),
        handler_(std::move(handler)) {}

  explicit operator bool() const { return handler_.has_value(); }

  // The caller's cancellation slot, to be connected on the caller's thread.
  boost::asio::cancellation_slot slot() const {
    return handler_ ? boost::asio::get_associated_cancellation_slot(*handler_) : boost::asio::cancellation_slot();
  }

  // Completes the operation; a second call does nothing. The handler's
  // executor type-erases away "never block", so it is reached from a fresh
  // tunnel handler: even when it is the tunnel executor itself, the handler
  // then never runs inside an lwIP callback. The work kept on the caller's
  // loop travels with the handler and ends on the caller's thread: ended on
  // the tunnel's after the post, it could reach a loop that the handler's
  // run had already let its owner destroy.
  void complete(Args... args) {
    if (!handler_) return;
    auto run = [executor = std::move(executor_), handler = std::move(*handler_),
                args = std::make_tuple(std::move(args)...)]() mutable {
      auto untracked = boost::asio::prefer(executor, boost::asio::execution::outstanding_work.untracked);
      untracked.execute([work = std::move(executor), handler = std::move(handler), args = std::move(args)]() mutable {
        // The operation is over: a later cancellation must not reach it.
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) slot.clear();
        std::apply([&](auto&&... values) { std::move(handler)(std::move(values)...); }, std::move(args));
      });
    };
    handler_.reset();
    boost::asio::post(tunnel_, std::move(run));
  }

 private:
  boost::asio::any_io_executor tunnel_;
  boost::asio::any_completion_executor executor_;
  std::optional<Handler> handler_;
};

}  // namespace vorn::netstack
