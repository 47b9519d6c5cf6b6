#include "http/splice.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <memory>

namespace vorn::http {
namespace {

namespace asio = boost::asio;
using asio::use_awaitable;

// Each read of a tunnel connection is a hand-off to the tunnel thread and
// back, so a download moves in large pieces. What a stalled client leaves
// in its piece is bounded by the tunnel connection, which fills at most a
// quarter of its window per read.
constexpr std::size_t pieceSize = 256 * 1024;

asio::awaitable<void> copy(Conn& from, Conn& to, ReadBuffer* early, const SpliceOptions& options) {
  ErrorCode ec;
  if (early != nullptr && early->size() > 0) {
    if (options.onPiece) options.onPiece();
    co_await asio::async_write(to, early->data(), asio::redirect_error(use_awaitable, ec));
    early->consume(early->size());
  }
  // Left uninitialised: a quiet connection then keeps only the pages its
  // reads have touched resident.
  auto piece = std::make_unique_for_overwrite<char[]>(pieceSize);
  while (!ec) {
    std::size_t n = co_await from.async_read_some(asio::buffer(piece.get(), pieceSize),
                                                  asio::redirect_error(use_awaitable, ec));
    if (ec) break;
    if (options.onPiece) options.onPiece();
    co_await asio::async_write(to, asio::buffer(piece.get(), n), asio::redirect_error(use_awaitable, ec));
  }
  if (options.ending == SpliceOptions::Ending::HalfClose) {
    to.closeWrite();
  } else {
    // Closing is what stops the other direction, whatever kind of stream
    // it reads from.
    from.close();
    to.close();
  }
}

}  // namespace

asio::awaitable<void> splice(Conn& a, Conn& b, ReadBuffer* aEarly, SpliceOptions options) {
  using namespace asio::experimental::awaitable_operators;
  co_await (copy(a, b, aEarly, options) && copy(b, a, nullptr, options));
  a.close();
  b.close();
}

}  // namespace vorn::http
