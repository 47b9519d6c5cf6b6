#pragma once
// One stream type for host TCP sockets and tunnel TCP connections, so that
// CONNECT copying, the forwarding transport and TLS see one kind of stream.
// Conn satisfies Asio's AsyncReadStream and AsyncWriteStream.
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <memory>

namespace vorn {

namespace asio = boost::asio;
using ErrorCode = boost::system::error_code;
using IoHandler = asio::any_completion_handler<void(ErrorCode, std::size_t)>;
using WaitHandler = asio::any_completion_handler<void(ErrorCode)>;
// A point after which an operation gives up; time_point::max() means never.
using Deadline = std::chrono::steady_clock::time_point;
constexpr Deadline noDeadline = Deadline::max();

// What a concrete connection implements. One reader, one writer and a close
// may act from different threads at once. Handlers complete on their own
// associated executor (the caller's), never inline inside readSome/writeSome.
class ConnImpl {
 public:
  virtual ~ConnImpl() = default;
  virtual asio::any_io_executor executor() = 0;
  // Reads at least one byte; end-of-stream completes with asio::error::eof.
  virtual void readSome(asio::mutable_buffer buffer, IoHandler handler) = 0;
  virtual void writeSome(asio::const_buffer buffer, IoHandler handler) = 0;
  // Completes once a read would not wait: bytes are there, the stream has
  // ended or failed. A reader uses it to hold no buffer while its source is
  // quiet. It counts as the reader's operation (never at once with a read);
  // close completes it with an error. A stream that cannot tell, like TLS
  // with records it may have buffered, completes at once and its next read
  // may wait.
  virtual void waitReadable(WaitHandler handler);
  // Whether a read would complete without waiting, as far as the stream can
  // tell at once; false when it cannot. Asked by the reader only.
  virtual bool readableNow() { return false; }
  // Half-close: the peer sees end-of-stream, reading goes on.
  virtual void closeWrite() = 0;
  // Ends both directions; pending operations complete with an error.
  virtual void close() = 0;
};

class Conn {
 public:
  using executor_type = asio::any_io_executor;
  // asio::ssl::stream<Conn> asks for the lowest layer.
  using lowest_layer_type = Conn;

  Conn() = default;
  explicit Conn(std::unique_ptr<ConnImpl> impl) : impl_(std::move(impl)) {}

  explicit operator bool() const { return impl_ != nullptr; }
  executor_type get_executor() { return impl_->executor(); }
  lowest_layer_type& lowest_layer() { return *this; }
  const lowest_layer_type& lowest_layer() const { return *this; }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(ErrorCode, std::size_t)>(
        [impl = impl_.get()](auto handler, asio::mutable_buffer b) { impl->readSome(b, std::move(handler)); }, token,
        firstOf<asio::mutable_buffer>(buffers));
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(ErrorCode, std::size_t)>(
        [impl = impl_.get()](auto handler, asio::const_buffer b) { impl->writeSome(b, std::move(handler)); }, token,
        firstOf<asio::const_buffer>(buffers));
  }

  template <class Token>
  auto async_wait_readable(Token&& token) {
    return asio::async_initiate<Token, void(ErrorCode)>(
        [impl = impl_.get()](auto handler) { impl->waitReadable(std::move(handler)); }, token);
  }

  bool readableNow() { return impl_->readableNow(); }
  void closeWrite() { impl_->closeWrite(); }
  void close() { impl_->close(); }

 private:
  template <class Buffer, class Sequence>
  static Buffer firstOf(const Sequence& buffers) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      Buffer b(*it);
      if (b.size() > 0) return b;
    }
    return Buffer();
  }

  std::unique_ptr<ConnImpl> impl_;
};

// A host TCP socket as a Conn.
Conn makeTcpConn(asio::ip::tcp::socket socket);

}  // namespace vorn
