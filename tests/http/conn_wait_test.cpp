// Waiting for a host socket to have something to read, without a buffer:
// what completes the wait, and that it never completes inside the call.
#include "base/conn.hpp"
#include "support/loopback_pair.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vorn {
namespace {

using tcp = asio::ip::tcp;

struct Pair {
  Conn near;
  tcp::socket far;
};

Pair connectedPair(asio::io_context& io) {
  auto [near, far] = vorn::testing::loopbackPair(io);
  return {makeTcpConn(std::move(near)), std::move(far)};
}

// Runs handlers until `done` holds, or none comes for seconds (a wait that
// never completes).
void runUntil(asio::io_context& io, const std::function<bool()>& done) {
  io.restart();
  while (!done() && io.run_one_for(std::chrono::seconds(5)) > 0) {
  }
}

TEST(ConnWait, AHostSocketCompletesOnceAReadWouldNotWait) {
  struct Case {
    std::string name;
    std::function<void(tcp::socket& far)> event;
    bool before;  // the event comes before the wait begins, else while it waits
    ErrorCode readEnds;
    std::size_t readSize;
    // What readableNow says once the wait is over; a socket knows only of bytes.
    bool readableNow;
  };
  const auto bytes = [](tcp::socket& far) { asio::write(far, asio::buffer(std::string("abc"))); };
  const auto reset = [](tcp::socket& far) {
    far.set_option(tcp::socket::linger(true, 0));
    far.close();
  };
  const std::vector<Case> cases = {
      {"bytes that arrive while it waits", bytes, false, {}, 3, true},
      {"bytes already there", bytes, true, {}, 3, true},
      {"the peer's end", [](tcp::socket& far) { far.shutdown(tcp::socket::shutdown_send); }, false,
       asio::error::eof, 0, false},
      {"the peer's end, already there", [](tcp::socket& far) { far.shutdown(tcp::socket::shutdown_send); }, true,
       asio::error::eof, 0, false},
      {"a reset", reset, false, asio::error::connection_reset, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    Pair pair = connectedPair(io);
    EXPECT_FALSE(pair.near.readableNow());
    if (c.before) c.event(pair.far);
    std::optional<ErrorCode> waited;
    pair.near.async_wait_readable([&](ErrorCode ec) { waited = ec; });
    EXPECT_FALSE(waited) << "completed inside the call";
    if (!c.before) {
      io.poll();
      EXPECT_FALSE(waited) << "completed with nothing to read";
      c.event(pair.far);
    }
    runUntil(io, [&] { return waited.has_value(); });
    ASSERT_TRUE(waited);
    EXPECT_EQ(*waited, ErrorCode());
    EXPECT_EQ(pair.near.readableNow(), c.readableNow);

    std::vector<char> buffer(64);
    std::optional<std::pair<ErrorCode, std::size_t>> read;
    pair.near.async_read_some(asio::buffer(buffer), [&](ErrorCode ec, std::size_t n) { read.emplace(ec, n); });
    io.restart();
    io.poll();
    ASSERT_TRUE(read) << "the read after the wait waited";
    EXPECT_EQ(read->first, c.readEnds);
    EXPECT_EQ(read->second, c.readSize);
  }
}

// The event loop hears of new bytes once; a wait that begins after that
// (the reader was busy writing, say) must still see them.
TEST(ConnWait, AHostSocketsBytesCompleteEveryWaitUntilRead) {
  asio::io_context io;
  Pair pair = connectedPair(io);
  asio::write(pair.far, asio::buffer(std::string("abc")));
  for (int i = 0; i < 3; ++i) {
    std::optional<ErrorCode> waited;
    pair.near.async_wait_readable([&](ErrorCode ec) { waited = ec; });
    runUntil(io, [&] { return waited.has_value(); });
    ASSERT_TRUE(waited) << "wait " << i;
    EXPECT_EQ(*waited, ErrorCode());
  }
}

TEST(ConnWait, ClosingEndsAHostSocketsWaitWithAnError) {
  asio::io_context io;
  Pair pair = connectedPair(io);
  std::optional<ErrorCode> waited;
  pair.near.async_wait_readable([&](ErrorCode ec) { waited = ec; });
  io.poll();
  EXPECT_FALSE(waited);
  pair.near.close();
  runUntil(io, [&] { return waited.has_value(); });
  ASSERT_TRUE(waited);
  EXPECT_EQ(*waited, asio::error::operation_aborted);
}

}  // namespace
}  // namespace vorn
