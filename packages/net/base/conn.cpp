#include "base/conn.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/post.hpp>

namespace vorn {

void ConnImpl::waitReadable(WaitHandler handler) { asio::post(executor(), asio::append(std::move(handler), ErrorCode())); }

namespace {

class TcpConn final : public ConnImpl {
 public:
  explicit TcpConn(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

  asio::any_io_executor executor() override { return socket_.get_executor(); }
  void readSome(asio::mutable_buffer buffer, IoHandler handler) override {
    socket_.async_read_some(buffer, std::move(handler));
  }
  void writeSome(asio::const_buffer buffer, IoHandler handler) override {
    socket_.async_write_some(buffer, std::move(handler));
  }
  // The event loop re-arms the socket for a wait, so bytes that came before
  // it began still complete it.
  void waitReadable(WaitHandler handler) override {
    socket_.async_wait(asio::ip::tcp::socket::wait_read, std::move(handler));
  }
  // A failed query means a read would fail at once too.
  bool readableNow() override {
    ErrorCode ec;
    const std::size_t waiting = socket_.available(ec);
    return ec || waiting > 0;
  }
  void closeWrite() override {
    ErrorCode ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  }
  void close() override {
    ErrorCode ignored;
    socket_.close(ignored);
  }

 private:
  asio::ip::tcp::socket socket_;
};

}  // namespace

Conn makeTcpConn(asio::ip::tcp::socket socket) { return Conn(std::make_unique<TcpConn>(std::move(socket))); }

}  // namespace vorn
