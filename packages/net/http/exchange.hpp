#pragma once
// One request on a server connection as its handler sees it, the types of
// the request and response, and a connection taken over from the server.
#include "base/conn.hpp"
#include "http/field_guard.hpp"
#include "http/wiping_allocator.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <functional>
#include <optional>

namespace vorn::http {

namespace beast = boost::beast;
// The client's bytes and the request fields parsed from them may carry the
// proxy credential: both live in storage that is wiped when released.
using ReadBuffer = beast::basic_flat_buffer<WipingAllocator<char>>;
using RequestFields = beast::http::basic_fields<WipingAllocator<char>>;
using Request = beast::http::request<beast::http::empty_body, RequestFields>;
using RequestParser = FieldGuarded<beast::http::request_parser<beast::http::empty_body, WipingAllocator<char>>>;
using Response = beast::http::response<beast::http::string_body>;

// A client connection taken over from the server: the server neither reads,
// writes, times out nor closes it any more.
struct Hijacked {
  Conn conn;
  ReadBuffer buffer;  // bytes the client sent behind the request head
};

// One request on a server connection, as the handler sees it.
class Exchange {
 public:
  // `released` runs when the handler takes the connection over.
  Exchange(beast::tcp_stream& stream, ReadBuffer& buffer, RequestParser& parser, std::function<void()> released = {})
      : stream_(stream), buffer_(buffer), parser_(parser), released_(std::move(released)) {}

  Request& request() { return parser_.get(); }
  // For a handler that reads the body itself: the client stream, its read
  // buffer and the parser that has read the head (move it into a body parser).
  beast::tcp_stream& stream() { return stream_; }
  ReadBuffer& buffer() { return buffer_; }
  RequestParser& parser() { return parser_; }

  // Writes a complete response; keeps the connection reusable when both sides
  // allow it and the request body (if any) has been consumed.
  boost::asio::awaitable<void> respond(Response response);

  // The handler has consumed the request body through parser()/buffer().
  void markBodyConsumed() { bodyConsumed_ = true; }
  // The handler wrote the response itself, completely and in keep-alive form.
  void markResponded(bool keepAlive) {
    responded_ = true;
    keepAlive_ = keepAlive;
  }
  // Drop the connection after the handler returns, without an error text.
  void abort() { aborted_ = true; }
  bool responded() const { return responded_; }
  bool aborted() const { return aborted_; }
  // The handler accepted the client's credentials. From then on the server
  // never closes the connection to make room for another client.
  void markAuthenticated() { authenticated_ = true; }
  bool authenticated() const { return authenticated_; }

  // Takes the connection over; fails if a response was already started.
  std::optional<Hijacked> hijack();

  bool hijacked() const { return hijacked_; }
  // Whether the server may read another request on this connection.
  bool reusable() const;

 private:
  beast::tcp_stream& stream_;
  ReadBuffer& buffer_;
  RequestParser& parser_;
  std::function<void()> released_;
  bool bodyConsumed_ = false;
  bool responded_ = false;
  bool keepAlive_ = false;
  bool aborted_ = false;
  bool hijacked_ = false;
  bool authenticated_ = false;
};

}  // namespace vorn::http
