// CONNECT tunnelling: dial the target, confirm, take the client connection
// over, and copy bytes both ways until both directions have ended.
#include "http/error_reply.hpp"
#include "relay/proxy.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>

#include <memory>

namespace vorn::relay {

namespace bhttp = boost::beast::http;

namespace {

constexpr auto dialLimit = std::chrono::seconds(30);
constexpr std::string_view confirmation = "HTTP/1.1 200 Connection Established\r\n\r\n";
constexpr std::size_t pieceSize = 64 * 1024;

void closeWrite(Conn& conn) { conn.closeWrite(); }

// Sends the confirmation on the client socket, which may belong to another
// thread's event loop: a non-blocking send from here needs no hand-over to
// that loop, and only what the socket could not take at once goes through it.
asio::awaitable<ErrorCode> confirm(asio::ip::tcp::socket& client) {
  const ssize_t sent =
      ::send(client.native_handle(), confirmation.data(), confirmation.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  const std::size_t done = sent > 0 ? static_cast<std::size_t>(sent) : 0;
  ErrorCode ec;
  if (done < confirmation.size()) {
    co_await asio::async_write(client, asio::buffer(confirmation.substr(done)),
                               asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return ec;
}

}  // namespace

asio::awaitable<Server::Dialled> Server::dialAndConfirm(http::Exchange& ex, std::string target) {
  // Assigned, not brace-initialised: g++ 12 mishandles a co_await inside a
  // braced initialiser.
  Dialled result;
  result.upstream = co_await dialer_->DialContext(std::chrono::steady_clock::now() + dialLimit, "tcp", target);
  if (result.upstream) result.confirmation = co_await confirm(ex.stream().socket());
  co_return result;
}

asio::awaitable<void> Server::tunnel(http::Exchange& ex) {
  std::string target(ex.request().target());
  // A target known to lie inside the tunnel is dialled from the tunnel's own
  // thread, which confirms as soon as the dial completes: the confirmation
  // then waits for no wake-up of this thread.
  Dialled dialled;
  if (auto tunnelExecutor = dialer_->tunnelExecutorFor(target)) {
    dialled = co_await asio::co_spawn(*tunnelExecutor, dialAndConfirm(ex, std::move(target)), asio::use_awaitable);
  } else {
    dialled = co_await dialAndConfirm(ex, std::move(target));
  }
  if (!dialled.upstream) {
    co_await ex.respond(http::errorReply(bhttp::status::bad_gateway, "vorn-net: " + dialled.upstream.error().text));
    co_return;
  }
  auto client = ex.hijack();
  Conn& up = *dialled.upstream;
  if (!client) {
    up.close();
    co_return;
  }
  Conn& down = client->conn;

  if (!dialled.confirmation) {
    // Each direction ends on its own; its end is passed on as a half-close.
    auto copy = [this](Conn& from, Conn& to, boost::beast::flat_buffer* early) -> asio::awaitable<void> {
      ErrorCode err;
      if (early != nullptr && early->size() > 0) {
        touch();
        co_await asio::async_write(to, early->data(), asio::redirect_error(asio::use_awaitable, err));
        early->consume(early->size());
      }
      // Left uninitialised: a quiet tunnel then keeps only the pages its
      // reads have touched resident.
      auto piece = std::make_unique_for_overwrite<char[]>(pieceSize);
      while (!err) {
        std::size_t n = co_await from.async_read_some(asio::buffer(piece.get(), pieceSize),
                                                      asio::redirect_error(asio::use_awaitable, err));
        if (err) break;
        touch();
        co_await asio::async_write(to, asio::buffer(piece.get(), n), asio::redirect_error(asio::use_awaitable, err));
      }
      closeWrite(to);
    };
    using namespace asio::experimental::awaitable_operators;
    co_await (copy(down, up, &client->buffer) && copy(up, down, nullptr));
  }
  up.close();
  down.close();
}

}  // namespace vorn::relay
