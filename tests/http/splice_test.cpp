// The byte copy between two connections: early bytes first, every piece
// marked, and how the end of one direction reaches the other.
#include "http/splice.hpp"
#include "support/loopback_pair.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>

namespace vorn::http {
namespace {

using tcp = asio::ip::tcp;

// The near socket is for the splice, the far one for the test's blocking
// reads and writes.
using Pair = vorn::testing::LoopbackPair;
using vorn::testing::loopbackPair;

// Everything the socket delivers until its peer ends its sending side.
std::string readToEnd(tcp::socket& socket) {
  std::string all;
  ErrorCode ec;
  asio::read(socket, asio::dynamic_buffer(all), ec);
  EXPECT_EQ(ec, asio::error::eof);
  return all;
}

TEST(Splice, HalfCloseCarriesEachEndAloneAndMarksEveryPiece) {
  asio::io_context splicing, testing;
  Pair a = loopbackPair(splicing, testing), b = loopbackPair(splicing, testing);
  Conn aConn = makeTcpConn(std::move(a.near)), bConn = makeTcpConn(std::move(b.near));
  ReadBuffer early;
  const std::string earlyText = "sent behind the head;";
  asio::buffer_copy(early.prepare(earlyText.size()), asio::buffer(earlyText));
  early.commit(earlyText.size());
  std::atomic<int> pieces{0};
  auto done = asio::co_spawn(splicing, splice(aConn, bConn, &early, {.onPiece = [&] { ++pieces; }}), asio::use_future);
  std::thread runner([&] { splicing.run(); });

  asio::write(a.far, asio::buffer(std::string("then this")));
  a.far.shutdown(tcp::socket::shutdown_send);
  EXPECT_EQ(readToEnd(b.far), earlyText + "then this");
  // The other direction still carries after the first has ended.
  asio::write(b.far, asio::buffer(std::string("answer")));
  b.far.shutdown(tcp::socket::shutdown_send);
  EXPECT_EQ(readToEnd(a.far), "answer");
  done.get();
  runner.join();
  EXPECT_GE(pieces.load(), 3);  // the early bytes and at least one read each way
}

TEST(Splice, TogetherEndsBothWhenOneDirectionEnds) {
  asio::io_context splicing, testing;
  Pair a = loopbackPair(splicing, testing), b = loopbackPair(splicing, testing);
  Conn aConn = makeTcpConn(std::move(a.near)), bConn = makeTcpConn(std::move(b.near));
  auto done = asio::co_spawn(splicing, splice(aConn, bConn, nullptr, {.ending = SpliceOptions::Ending::Together}),
                             asio::use_future);
  std::thread runner([&] { splicing.run(); });

  asio::write(a.far, asio::buffer(std::string("last words")));
  a.far.shutdown(tcp::socket::shutdown_send);
  EXPECT_EQ(readToEnd(b.far), "last words");
  // b never ended its side, yet a hears the end too.
  EXPECT_EQ(readToEnd(a.far), "");
  done.get();
  runner.join();
}

}  // namespace
}  // namespace vorn::http
