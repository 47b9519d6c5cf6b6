#pragma once
// HTTP/1.1 server loop: one coroutine per connection, keep-alive, a timeout
// on reading a request head and nothing else, connection take-over, room made
// at the descriptor limit by closing idle clients that never authenticated,
// and a graceful shutdown with a deadline that leaves taken-over connections
// alone.
#include "base/conn.hpp"
#include "http/field_guard.hpp"
#include "http/wiping_allocator.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/intrusive/list.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <mutex>
#include <set>
#include <vector>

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

using Handler = std::function<boost::asio::awaitable<void>(Exchange&)>;

struct ServerOptions {
  std::chrono::steady_clock::duration readHeaderTimeout = std::chrono::seconds(30);
  std::size_t maxHeaderBytes = (1u << 20) + 4096;
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  Server(boost::asio::io_context& io, Handler handler, ServerOptions options = {});

  // Serves the listener until Shutdown; runs on the io_context's threads,
  // each connection on a strand of its own.
  void Serve(boost::asio::ip::tcp::acceptor acceptor);
  // Serves one listener and hands its connections in turn to these
  // executors, each of a single-threaded io_context: a connection stays on
  // one thread for its life, so its work never waits for a hand-over.
  void Serve(boost::asio::ip::tcp::acceptor acceptor, std::vector<boost::asio::any_io_executor> connectionExecutors);
  // Stops accepting, closes idle connections and waits for requests in
  // progress until they end or the deadline passes. Connections taken over
  // are no longer the server's: it neither waits for them nor closes them.
  // Callable from any thread except the io_context's.
  void Shutdown(std::chrono::steady_clock::time_point deadline);
  // Lets go of the listener and the connections. For the owner's teardown,
  // once no thread runs the io_contexts any more and before they are
  // destroyed: sockets must go before their contexts.
  void Release();

 private:
  struct Connection : boost::intrusive::list_base_hook<>, std::enable_shared_from_this<Connection> {
    explicit Connection(boost::asio::ip::tcp::socket socket) : stream(std::move(socket)) {}
    beast::tcp_stream stream;
    ReadBuffer buffer;
    bool idle = true;            // guarded by Server::mu_; waiting for the first byte of a request
    bool authenticated = false;  // only the connection's own coroutine touches it
  };
  void spawnAcceptLoops();
  boost::asio::awaitable<void> acceptLoop(boost::asio::ip::tcp::acceptor& acceptor);
  // Closes the front of strangers_ on its own executor; false if there was
  // none or it began a request meanwhile.
  boost::asio::awaitable<bool> closeLongestIdleStranger();
  boost::asio::awaitable<bool> closeIfStillStranger(std::shared_ptr<Connection> connection);
  boost::asio::awaitable<void> serveConnection(std::shared_ptr<Connection> connection);
  boost::asio::awaitable<bool> readHead(Connection& c, RequestParser& parser, bool first);
  void forget(const std::shared_ptr<Connection>& connection);

  boost::asio::io_context& io_;
  Handler handler_;
  ServerOptions options_;
  // Filled once by Serve; std::list keeps each acceptor where its loop refers to it.
  std::list<boost::asio::ip::tcp::acceptor> acceptors_;
  // Where accepted connections run, in turn; empty: each on a strand of io_.
  std::vector<boost::asio::any_io_executor> connectionExecutors_;
  std::size_t nextExecutor_ = 0;  // only the accept loop uses it

  std::mutex mu_;  // guards the fields below
  std::set<std::shared_ptr<Connection>> connections_;
  // Connections that never authenticated and are not inside a request, in
  // the order they last went quiet (longest idle first): the ones closed
  // when accept lacks a descriptor. Each is also in connections_, which
  // outlives the list; a connection's link is read and changed under mu_.
  boost::intrusive::list<Connection> strangers_;
  bool shuttingDown_ = false;
  std::condition_variable idle_;
};

}  // namespace vorn::http
