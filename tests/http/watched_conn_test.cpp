// Readiness through the watch that an upstream connection of the forwarding
// transport carries: a wait for something to read completes once a read
// would not wait, whether what came is with the watch's read-ahead or still
// in the connection underneath, and never inside the call.
#include "http/forward_conn.hpp"
#include "support/loopback_pair.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace vorn::http {
namespace {

using tcp = asio::ip::tcp;

struct Pair {
  WatchedConn near;
  tcp::socket far;
};

Pair watchedPair(asio::io_context& io) {
  auto [near, far] = vorn::testing::loopbackPair(io);
  return {makeWatchedConn(makeTcpConn(std::move(near))), std::move(far)};
}

// Runs handlers until `done` holds, or none comes for seconds (a wait that
// never completes).
void runUntil(asio::io_context& io, const std::function<bool()>& done) {
  io.restart();
  while (!done() && io.run_one_for(std::chrono::seconds(5)) > 0) {
  }
}

struct Wait {
  bool done = false;
  ErrorCode ec;
};

void startWait(Conn& conn, Wait& wait) {
  conn.async_wait_readable([&wait](ErrorCode ec) {
    wait.done = true;
    wait.ec = ec;
  });
}

struct Read {
  bool done = false;
  ErrorCode ec;
  std::string bytes;
  std::array<char, 64> buffer{};
};

void startRead(Conn& conn, Read& read, std::size_t size) {
  conn.async_read_some(asio::buffer(read.buffer.data(), size), [&read](ErrorCode ec, std::size_t n) {
    read.done = true;
    read.ec = ec;
    read.bytes.assign(read.buffer.data(), n);
  });
}

std::string readNow(asio::io_context& io, Conn& conn) {
  Read read;
  startRead(conn, read, read.buffer.size());
  runUntil(io, [&] { return read.done; });
  EXPECT_TRUE(read.done);
  return read.ec ? "error: " + read.ec.message() : read.bytes;
}

TEST(WatchedConn, AWaitCompletesOnceAReadWouldNotWait) {
  struct Case {
    std::string name;
    bool watched;  // the pool's watch read is pending when the wait begins
    std::function<void(tcp::socket& far)> event;
    // What readableNow says once the wait is over: the read-ahead knows of
    // an end too, a socket only of bytes.
    bool readableNow;
    std::string read;
  };
  const auto bytes = [](tcp::socket& far) { asio::write(far, asio::buffer(std::string("abc"))); };
  const auto end = [](tcp::socket& far) { far.shutdown(tcp::socket::shutdown_send); };
  const std::string eof = "error: " + ErrorCode(asio::error::eof).message();
  const std::vector<Case> cases = {
      {"bytes while watched", true, bytes, true, "abc"},
      {"end while watched", true, end, true, eof},
      {"bytes, no watch", false, bytes, true, "abc"},
      {"end, no watch", false, end, false, eof},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto pair = watchedPair(io);
    bool idleEnded = false;
    if (c.watched) pair.near.watch->watch([&] { idleEnded = true; });
    Wait wait;
    startWait(pair.near.conn, wait);
    io.poll();
    EXPECT_FALSE(wait.done) << "completed with nothing to read";
    EXPECT_FALSE(pair.near.conn.readableNow());

    c.event(pair.far);
    runUntil(io, [&] { return wait.done; });
    ASSERT_TRUE(wait.done);
    EXPECT_FALSE(wait.ec) << wait.ec.message();
    EXPECT_FALSE(idleEnded) << "a reader was waiting, yet the connection was taken for idle";
    EXPECT_EQ(pair.near.conn.readableNow(), c.readableNow);
    EXPECT_EQ(readNow(io, pair.near.conn), c.read);
  }
}

TEST(WatchedConn, ReadAheadLeftByAShortReadIsReadableAtOnce) {
  asio::io_context io;
  auto pair = watchedPair(io);
  pair.near.watch->watch([] { ADD_FAILURE() << "a reader was there, yet the connection was taken for idle"; });
  // The reader comes while the watch read is pending, with less room than
  // what comes: the rest stays with the watch.
  Read first;
  startRead(pair.near.conn, first, 5);
  asio::write(pair.far, asio::buffer(std::string("hello world")));
  runUntil(io, [&] { return first.done; });
  ASSERT_EQ(first.bytes, "hello");

  EXPECT_TRUE(pair.near.conn.readableNow());
  Wait wait;
  startWait(pair.near.conn, wait);
  EXPECT_FALSE(wait.done) << "completed inside the call";
  runUntil(io, [&] { return wait.done; });
  EXPECT_TRUE(wait.done);
  EXPECT_EQ(readNow(io, pair.near.conn), " world");

  // With the read-ahead used up, the socket underneath answers again.
  EXPECT_FALSE(pair.near.conn.readableNow());
  Wait next;
  startWait(pair.near.conn, next);
  io.poll();
  EXPECT_FALSE(next.done) << "completed with nothing to read";
  asio::write(pair.far, asio::buffer(std::string("!")));
  runUntil(io, [&] { return next.done; });
  EXPECT_TRUE(next.done);
  EXPECT_TRUE(pair.near.conn.readableNow());
  EXPECT_EQ(readNow(io, pair.near.conn), "!");
}

}  // namespace
}  // namespace vorn::http
