#include "http/server_loop.hpp"

#include "http/diagnostic.hpp"
#include "http/transfer_coding.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/write.hpp>

#include <poll.h>
#include <sys/socket.h>

namespace vorn::http {

namespace asio = boost::asio;
namespace bhttp = beast::http;
using asio::use_awaitable;

ServerLoop::ServerLoop(asio::io_context& io, Handler handler, ServerLoopOptions options)
    : io_(io), handler_(std::move(handler)), options_(std::move(options)) {
  if (!options_.headTimers) options_.headTimers = steadyHeadTimers();
}

void ServerLoop::Serve(asio::ip::tcp::acceptor acceptor) {
  acceptors_.push_back(std::move(acceptor));
  spawnAcceptLoops();
}

void ServerLoop::Serve(asio::ip::tcp::acceptor acceptor, std::vector<asio::any_io_executor> connectionExecutors) {
  connectionExecutors_ = std::move(connectionExecutors);
  acceptors_.push_back(std::move(acceptor));
  spawnAcceptLoops();
}

void ServerLoop::spawnAcceptLoops() {
  for (auto& acceptor : acceptors_) {
    asio::co_spawn(acceptor.get_executor(), [self = shared_from_this(), &acceptor] { return self->acceptLoop(acceptor); },
                   asio::detached);
  }
}

namespace {

constexpr auto acceptRetryPause = std::chrono::milliseconds(100);

bool lacksDescriptors(const ErrorCode& ec) {
  return ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system;
}

// Failures of accept that last until something else releases memory or a
// descriptor, rather than belonging to the one client.
bool lacksResources(const ErrorCode& ec) {
  return lacksDescriptors(ec) || ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
}

// Linux reports a full table before it looks for a connection to accept, so
// the listener is asked whether anyone waits at all: with nobody waiting no
// idle client is closed for a newcomer.
bool clientWaits(asio::ip::tcp::acceptor& acceptor) {
  pollfd listener{acceptor.native_handle(), POLLIN, 0};
  return ::poll(&listener, 1, 0) == 1 && (listener.revents & POLLIN) != 0;
}

asio::awaitable<void> pause(std::chrono::steady_clock::duration length) {
  asio::steady_timer timer(co_await asio::this_coro::executor, length);
  ErrorCode ignored;
  co_await timer.async_wait(asio::redirect_error(use_awaitable, ignored));
}

}  // namespace

asio::awaitable<void> ServerLoop::acceptLoop(asio::ip::tcp::acceptor& acceptor) {
  for (;;) {
    ErrorCode ec;
    asio::any_io_executor executor = asio::make_strand(io_);
    if (!connectionExecutors_.empty()) executor = connectionExecutors_[nextExecutor_++ % connectionExecutors_.size()];
    auto socket = co_await acceptor.async_accept(executor, asio::redirect_error(use_awaitable, ec));
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      // A client that never authenticated and sits idle gives its descriptor
      // up to the one waiting; each turn closes one, so this cannot spin.
      if (lacksDescriptors(ec) && clientWaits(acceptor) && co_await closeLongestIdleStranger()) continue;
      // Accepting again at once would spin until a descriptor frees: the
      // table stays full, and a waiting client keeps the listener readable.
      if (lacksResources(ec)) co_await pause(acceptRetryPause);
      continue;  // keep serving the others
    }
    // Heads and body pieces are written as they are ready; Nagle's wait for
    // an acknowledgement would hold each small write back.
    socket.set_option(asio::ip::tcp::no_delay(true), ec);
    auto connection = std::make_shared<Connection>(std::move(socket), options_.headTimers(executor));
    {
      std::lock_guard lock(mu_);
      if (shuttingDown_) continue;
      connections_.insert(connection);
      strangers_.push_back(*connection);
    }
    asio::co_spawn(connection->stream.get_executor(),
                   [self = shared_from_this(), connection] { return self->serveConnection(connection); },
                   asio::detached);
  }
}

asio::awaitable<bool> ServerLoop::closeLongestIdleStranger() {
  std::shared_ptr<Connection> longestIdle;
  {
    std::lock_guard lock(mu_);
    if (strangers_.empty()) co_return false;
    longestIdle = strangers_.front().shared_from_this();
  }
  // Its socket belongs to its own executor. The task is named before it is
  // awaited: g++ 12 destroys a lambda made inside a co_await expression
  // twice, which released this connection's reference one time too many.
  auto closeThere = [self = shared_from_this(), longestIdle] { return self->closeIfStillStranger(longestIdle); };
  auto closing = asio::co_spawn(longestIdle->stream.get_executor(), std::move(closeThere), use_awaitable);
  co_return co_await std::move(closing);
}

asio::awaitable<bool> ServerLoop::closeIfStillStranger(std::shared_ptr<Connection> connection) {
  {
    std::lock_guard lock(mu_);
    // It may have begun a request or ended since it was chosen.
    if (!connection->is_linked()) co_return false;
    strangers_.erase(strangers_.iterator_to(*connection));
  }
  // Its read ends with an error and the connection goes as any other.
  ErrorCode ignored;
  connection->stream.socket().close(ignored);
  co_return true;
}

namespace {

// Reads what the socket holds now, without waiting and without changing the
// socket's mode (the event loop sets that at its first wait, which a request
// read whole from here may never need).
void takeWhatArrived(asio::ip::tcp::socket& socket, ReadBuffer& buffer) {
  if (buffer.size() != 0) return;
  auto space = buffer.prepare(4096);
  const ssize_t n = ::recv(socket.native_handle(), space.data(), space.size(), MSG_DONTWAIT);
  if (n > 0) buffer.commit(static_cast<std::size_t>(n));
}

bool holdsHead(const ReadBuffer& buffer) {
  const std::string_view bytes(static_cast<const char*>(buffer.data().data()), buffer.size());
  return bytes.find("\r\n\r\n") != std::string_view::npos;
}

Response plainReply(bhttp::status status, const char* text) {
  Response r{status, 11};
  r.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  r.set(bhttp::field::connection, "close");
  r.body() = text;
  r.prepare_payload();
  return r;
}

// Reads until the parser has the whole head. Each byte the parser takes is
// overwritten as it leaves the buffer, so the credential of one request does
// not linger there for the life of a kept-alive connection.
asio::awaitable<ErrorCode> readHeadWiping(beast::tcp_stream& stream, ReadBuffer& buffer, RequestParser& parser) {
  for (;;) {
    ErrorCode ec;
    if (buffer.size() != 0) {
      const std::size_t used = parser.put(buffer.data(), ec);
      wipeBytes(buffer.data().data(), used);
      buffer.consume(used);
      if (ec && ec != bhttp::error::need_more) co_return ec;
      if (parser.is_header_done()) co_return ErrorCode{};
    }
    const std::size_t n = co_await stream.async_read_some(buffer.prepare(beast::read_size(buffer, 65536)),
                                                          asio::redirect_error(use_awaitable, ec));
    if (ec == asio::error::eof) co_return parser.got_some() ? bhttp::error::partial_message : bhttp::error::end_of_stream;
    if (ec) co_return ec;
    buffer.commit(n);
  }
}

// The answer to a request whose body framing cannot be served, if any. A
// Transfer-Encoding whose last coding is not chunked leaves the body's length
// unknown: Beast would take the request as having no body and read the body
// as the next request; HTTP/1.1 asks for a 400 and a close. Other codings
// before chunked are ones this server does not implement.
std::optional<Response> framingRefusal(const RequestParser& parser) {
  if (parser.get().count(bhttp::field::transfer_encoding) == 0) return std::nullopt;
  if (!parser.chunked()) return plainReply(bhttp::status::bad_request, "400 Bad Request");
  if (!listsOnlyChunked(parser.get())) return plainReply(bhttp::status::not_implemented, "501 Not Implemented");
  return std::nullopt;
}

}  // namespace

void ServerLoop::armHeadTimer(const std::shared_ptr<Connection>& connection) {
  // A late head ends the connection: closing it fails the read under way
  // and any that would follow.
  connection->headTimer->arm(options_.readHeaderTimeout, [weak = std::weak_ptr(connection)] {
    if (auto c = weak.lock()) {
      ErrorCode ignored;
      c->stream.socket().close(ignored);
    }
  });
}

asio::awaitable<bool> ServerLoop::readHead(Connection& c, RequestParser& parser, bool first) {
  ErrorCode ec;
  if (first) {
    // The listener hands a connection over once its first bytes are in, and
    // a whole head among them needs no clock: it is read without waiting.
    takeWhatArrived(c.stream.socket(), c.buffer);
    if (!holdsHead(c.buffer)) armHeadTimer(c.shared_from_this());
  }
  // A kept-alive connection may wait for its next request without limit; the
  // clock for the head starts with its first byte.
  if (c.buffer.size() == 0) {
    std::size_t n = co_await c.stream.async_read_some(c.buffer.prepare(4096), asio::redirect_error(use_awaitable, ec));
    if (ec) co_return false;
    c.buffer.commit(n);
  }
  {
    std::lock_guard lock(mu_);
    c.idle = false;
  }
  if (!first) armHeadTimer(c.shared_from_this());
  parser.header_limit(static_cast<std::uint32_t>(options_.maxHeaderBytes));
  // Bodies have no size limit here; a handler that reads one sets its own.
  parser.body_limit(boost::none);
  ec = co_await readHeadWiping(c.stream, c.buffer, parser);
  c.headTimer->disarm();
  if (!ec) {
    auto refusal = framingRefusal(parser);
    if (!refusal) co_return true;
    co_await bhttp::async_write(c.stream, *refusal, asio::redirect_error(use_awaitable, ec));
  } else if (ec == bhttp::error::header_limit) {
    co_await bhttp::async_write(c.stream, plainReply(bhttp::status::request_header_fields_too_large,
                                                     "431 Request Header Fields Too Large"),
                                asio::redirect_error(use_awaitable, ec));
  } else if (ec.category() == ErrorCode(bhttp::error::end_of_stream).category() && ec != bhttp::error::end_of_stream &&
             ec != bhttp::error::partial_message) {
    co_await bhttp::async_write(c.stream, plainReply(bhttp::status::bad_request, "400 Bad Request"),
                                asio::redirect_error(use_awaitable, ec));
  }
  co_return false;
}

asio::awaitable<void> ServerLoop::serveConnection(std::shared_ptr<Connection> connection) {
  Connection& c = *connection;
  try {
    for (bool first = true;; first = false) {
      RequestParser parser;
      if (!co_await readHead(c, parser, first)) break;
      if (!c.authenticated) {
        std::lock_guard lock(mu_);
        // Closed to make room after its last bytes had come in.
        if (!c.is_linked()) break;
        // Inside a request it is not closed to make room: its answer, even a
        // refusal, is under way.
        strangers_.erase(strangers_.iterator_to(c));
      }

      // A connection taken over leaves the server's set at once: a shutdown
      // must not wait for a tunnel that may stay open for hours.
      Exchange exchange(c.stream, c.buffer, parser, [this, &connection] { forget(connection); });
      co_await handler_(exchange);
      if (exchange.hijacked()) co_return;
      // A handler that wrote nothing gets an empty 200, as HTTP servers do.
      if (!exchange.responded() && !exchange.aborted()) co_await exchange.respond(Response{bhttp::status::ok, 11});
      bool stop = !exchange.reusable();
      c.authenticated = c.authenticated || exchange.authenticated();
      {
        std::lock_guard lock(mu_);
        c.idle = true;
        stop = stop || shuttingDown_;
        if (!stop && !c.authenticated) strangers_.push_back(c);
      }
      if (stop) break;
    }
  } catch (const std::exception&) {
    // Whatever a client or an origin made go wrong ends this connection
    // only. The exception's text is not logged: it might quote their bytes.
    logDiagnostic("http: a connection ended on an unexpected fault");
  }
  ErrorCode ignored;
  c.stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  c.stream.socket().close(ignored);
  forget(connection);
}

void ServerLoop::forget(const std::shared_ptr<Connection>& connection) {
  std::lock_guard lock(mu_);
  if (connection->is_linked()) strangers_.erase(strangers_.iterator_to(*connection));
  connections_.erase(connection);
  if (shuttingDown_) idle_.notify_all();
}

void ServerLoop::Release() {
  std::lock_guard lock(mu_);
  strangers_.clear();
  connections_.clear();
  acceptors_.clear();
}

void ServerLoop::Shutdown(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  if (!shuttingDown_) {
    shuttingDown_ = true;
    for (auto& acceptor : acceptors_) {
      asio::post(acceptor.get_executor(), [self = shared_from_this(), &acceptor] {
        ErrorCode ignored;
        acceptor.close(ignored);
      });
    }
    for (const auto& connection : connections_) {
      asio::post(connection->stream.get_executor(), [self = shared_from_this(), connection] {
        bool idle;
        {
          std::lock_guard inner(self->mu_);
          idle = connection->idle;
        }
        if (idle) {
          ErrorCode ignored;
          connection->stream.socket().close(ignored);
        }
      });
    }
  }
  idle_.wait_until(lock, deadline, [this] { return connections_.empty(); });
}

}  // namespace vorn::http
