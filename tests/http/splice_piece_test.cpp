// How many reads a splice spends on a source that always has bytes ready:
// each read of a tunnel connection is a hand-off to the tunnel thread and
// back, so a download should move in large pieces.
#include "http/splice.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace vorn::http {
namespace {

// A connection whose reads return as much of `size` bytes as each buffer
// holds, then the end; what is written to it is counted.
struct Counts {
  std::size_t reads = 0;
  std::size_t written = 0;
};

class FakeConn final : public ConnImpl {
 public:
  FakeConn(asio::any_io_executor executor, std::size_t size, Counts& counts)
      : executor_(std::move(executor)), left_(size), counts_(counts) {}

  asio::any_io_executor executor() override { return executor_; }

  void readSome(asio::mutable_buffer buffer, IoHandler handler) override {
    ++counts_.reads;
    const std::size_t n = std::min(buffer.size(), left_);
    std::memset(buffer.data(), 'x', n);
    left_ -= n;
    const ErrorCode error = n == 0 ? ErrorCode(asio::error::eof) : ErrorCode();
    asio::post(executor_, asio::append(std::move(handler), error, n));
  }

  void writeSome(asio::const_buffer buffer, IoHandler handler) override {
    counts_.written += buffer.size();
    asio::post(executor_, asio::append(std::move(handler), ErrorCode(), buffer.size()));
  }

  void closeWrite() override {}
  void close() override {}

 private:
  asio::any_io_executor executor_;
  std::size_t left_;
  Counts& counts_;
};

TEST(Splice, ASourceWithBytesReadyIsReadInLargePieces) {
  constexpr std::size_t size = 4 << 20;
  asio::io_context io;
  Counts source, sink;
  Conn from(std::make_unique<FakeConn>(io.get_executor(), size, source));
  Conn to(std::make_unique<FakeConn>(io.get_executor(), 0, sink));
  auto done = asio::co_spawn(io, splice(from, to, nullptr, {}), asio::use_future);
  io.run();
  done.get();
  EXPECT_EQ(sink.written, size);
  // 256 KiB a read, and one more to hear the end (64 KiB pieces took 65).
  EXPECT_LE(source.reads, size / (256 << 10) + 1);
}

}  // namespace
}  // namespace vorn::http
