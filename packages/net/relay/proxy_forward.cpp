// Plain HTTP forwarding: the forwarding proxy over a transport whose dial
// function is the split dialler, with no deadline of its own.
#include "http/forwarding_proxy.hpp"
#include "relay/proxy.hpp"

namespace vorn::relay {

namespace {

// An origin connection that marks the activity clock as each read or write
// begins. Both directions of a forwarded exchange, the request body and the
// response body, pass through it piece by piece, so a transfer that moves
// keeps the relay alive however long it takes.
class ActiveConn : public ConnImpl {
 public:
  ActiveConn(Conn inner, std::shared_ptr<ActivityClock> activity)
      : inner_(std::move(inner)), activity_(std::move(activity)) {}

  asio::any_io_executor executor() override { return inner_.get_executor(); }
  void readSome(asio::mutable_buffer buffer, IoHandler handler) override {
    activity_->touch();
    inner_.async_read_some(buffer, std::move(handler));
  }
  // Waiting moves nothing; the read that follows marks the clock.
  void waitReadable(WaitHandler handler) override { inner_.async_wait_readable(std::move(handler)); }
  bool readableNow() override { return inner_.readableNow(); }
  void writeSome(asio::const_buffer buffer, IoHandler handler) override {
    activity_->touch();
    inner_.async_write_some(buffer, std::move(handler));
  }
  void closeWrite() override { inner_.closeWrite(); }
  void close() override { inner_.close(); }

 private:
  Conn inner_;
  std::shared_ptr<ActivityClock> activity_;
};

// Its arguments by value: the coroutine's frame keeps them.
asio::awaitable<Result<Conn>> dialActive(std::shared_ptr<Dialer> dialer, std::shared_ptr<ActivityClock> activity,
                                         std::string address) {
  auto conn = co_await dialer->DialContext(noDeadline, "tcp", std::move(address));
  if (!conn) co_return std::unexpected(conn.error());
  co_return Conn(std::make_unique<ActiveConn>(std::move(*conn), std::move(activity)));
}

}  // namespace

ForwardFunction makeForwarder(std::shared_ptr<Dialer> dialer, std::shared_ptr<ActivityClock> activity) {
  auto dial = [dialer, activity](std::string address) { return dialActive(dialer, activity, std::move(address)); };
  auto proxy = std::make_shared<http::ForwardingProxy>(std::make_shared<http::Transport>(dial));
  return [proxy](http::Exchange& ex) { return proxy->Serve(ex); };
}

}  // namespace vorn::relay
