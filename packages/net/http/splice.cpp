#include "http/splice.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <sys/mman.h>

#include <array>
#include <atomic>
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
// Pieces given back and kept by each thread for the next burst, so that a
// transfer that pauses now and then does not map and unmap a piece each time.
constexpr std::size_t sparesPerThread = 2;

std::atomic<std::size_t> piecesHeld{0};

// Pieces are mapped on their own rather than taken from the heap: one given
// back then leaves the process at once, where a freed heap chunk would stay
// resident among its neighbours. Only the pages a read touched are resident.
char* mapPiece() {
  void* mapped = ::mmap(nullptr, pieceSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return mapped == MAP_FAILED ? nullptr : static_cast<char*>(mapped);
}

class Spares {
 public:
  Spares() = default;
  Spares(const Spares&) = delete;
  Spares& operator=(const Spares&) = delete;
  ~Spares() {
    for (std::size_t i = 0; i < count_; ++i) ::munmap(pieces_[i], pieceSize);
  }

  char* take() { return count_ > 0 ? pieces_[--count_] : mapPiece(); }
  void giveBack(char* piece) {
    if (count_ < pieces_.size()) {
      pieces_[count_++] = piece;
    } else {
      ::munmap(piece, pieceSize);
    }
  }

 private:
  std::array<char*, sparesPerThread> pieces_{};
  std::size_t count_ = 0;
};

thread_local Spares spares;

struct GiveBack {
  void operator()(char* piece) const {
    spares.giveBack(piece);
    piecesHeld.fetch_sub(1, std::memory_order_relaxed);
  }
};
using Piece = std::unique_ptr<char, GiveBack>;

Piece takePiece() {
  Piece piece(spares.take());
  if (piece) piecesHeld.fetch_add(1, std::memory_order_relaxed);
  return piece;
}

asio::awaitable<void> copy(Conn& from, Conn& to, ReadBuffer* early, const SpliceOptions& options) {
  ErrorCode ec;
  if (early != nullptr) {
    if (early->size() > 0) {
      if (options.onPiece) options.onPiece();
      co_await asio::async_write(to, early->data(), asio::redirect_error(use_awaitable, ec));
      early->consume(early->size());
    }
    // Its room was sized for what a client may send before the tunnel is
    // up, and would otherwise stay with the tunnel for its life.
    early->shrink_to_fit();
  }
  Piece piece;
  while (!ec) {
    if (!piece) {
      // A source with nothing to read is waited on without a piece: a quiet
      // direction, however much it carried before, then holds none.
      co_await from.async_wait_readable(asio::redirect_error(use_awaitable, ec));
      if (ec) break;
      piece = takePiece();
      if (!piece) {
        ec = asio::error::no_memory;
        break;
      }
    }
    std::size_t n = co_await from.async_read_some(asio::buffer(piece.get(), pieceSize),
                                                  asio::redirect_error(use_awaitable, ec));
    if (ec) break;
    if (options.onPiece) options.onPiece();
    co_await asio::async_write(to, asio::buffer(piece.get(), n), asio::redirect_error(use_awaitable, ec));
    // A busy source keeps its piece. Even a full read may have drained it:
    // only a source known to have more skips the wait.
    if (!from.readableNow()) piece.reset();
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

std::size_t splicePiecesHeld() { return piecesHeld.load(std::memory_order_relaxed); }

asio::awaitable<void> splice(Conn& a, Conn& b, ReadBuffer* aEarly, SpliceOptions options) {
  using namespace asio::experimental::awaitable_operators;
  co_await (copy(a, b, aEarly, options) && copy(b, a, nullptr, options));
  a.close();
  b.close();
}

}  // namespace vorn::http
