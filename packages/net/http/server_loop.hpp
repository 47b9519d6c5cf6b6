#pragma once
// HTTP/1.1 server loop: one coroutine per connection, keep-alive, a timeout
// on reading a request head and nothing else, connection take-over, room made
// at the descriptor limit by closing idle clients that never authenticated,
// and a graceful shutdown with a deadline that leaves taken-over connections
// alone.
#include "http/exchange.hpp"
#include "http/head_timer.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/intrusive/list.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

namespace vorn::http {

using Handler = std::function<boost::asio::awaitable<void>(Exchange&)>;

struct ServerLoopOptions {
  std::chrono::steady_clock::duration readHeaderTimeout = std::chrono::seconds(30);
  std::size_t maxHeaderBytes = (1u << 20) + 4096;
  // The clock on each head; the steady clock's when empty.
  HeadTimers headTimers;
};

class ServerLoop : public std::enable_shared_from_this<ServerLoop> {
 public:
  ServerLoop(boost::asio::io_context& io, Handler handler, ServerLoopOptions options = {});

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
    Connection(boost::asio::ip::tcp::socket socket, std::unique_ptr<HeadTimer> timer)
        : stream(std::move(socket)), headTimer(std::move(timer)) {}
    beast::tcp_stream stream;
    std::unique_ptr<HeadTimer> headTimer;  // only the connection's own coroutine touches it
    ReadBuffer buffer;
    bool idle = true;            // guarded by ServerLoop::mu_; waiting for the first byte of a request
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
  void armHeadTimer(const std::shared_ptr<Connection>& connection);
  void forget(const std::shared_ptr<Connection>& connection);

  boost::asio::io_context& io_;
  Handler handler_;
  ServerLoopOptions options_;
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
