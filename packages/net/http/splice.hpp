#pragma once
// The byte copy between two connections once HTTP is done with them: a
// CONNECT tunnel and a switched-protocols connection.
#include "base/conn.hpp"
#include "http/exchange.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>

namespace vorn::http {

struct SpliceOptions {
  enum class Ending {
    // Each direction ends on its own and its end is passed on as a
    // half-close; the splice ends when both have.
    HalfClose,
    // The first direction to end closes both connections.
    Together,
  };
  Ending ending = Ending::HalfClose;
  // Runs for every piece, before it is passed on.
  std::function<void()> onPiece;
};

// Copies bytes both ways between `a` and `b`, first passing `aEarly` (bytes
// already read from `a`, may be null) on to `b`, and closes both at the end.
// Runs on the caller's executor, which must be a strand or single-threaded.
// A direction holds a piece to copy through only while its source keeps
// having bytes to read; it waits for a quiet source without one.
boost::asio::awaitable<void> splice(Conn& a, Conn& b, ReadBuffer* aEarly, SpliceOptions options);

// How many pieces splices in progress hold, in the whole process.
std::size_t splicePiecesHeld();

}  // namespace vorn::http
