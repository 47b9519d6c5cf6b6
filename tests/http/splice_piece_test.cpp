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
#include <future>
#include <optional>
#include <utility>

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

// A source that the test feeds: reads take what has been fed, and a read or
// a wait with nothing fed stays pending until more comes or the source ends.
class FedConn final : public ConnImpl {
 public:
  explicit FedConn(asio::any_io_executor executor) : executor_(std::move(executor)) {}

  asio::any_io_executor executor() override { return executor_; }

  void readSome(asio::mutable_buffer buffer, IoHandler handler) override {
    ++reads;
    readBuffer_ = buffer;
    read_.emplace(std::move(handler));
    serve();
  }
  void waitReadable(WaitHandler handler) override {
    ++waits;
    wait_.emplace(std::move(handler));
    serve();
  }
  bool readableNow() override { return fed_ > 0 || ended_; }
  void writeSome(asio::const_buffer buffer, IoHandler handler) override {
    asio::post(executor_, asio::append(std::move(handler), ErrorCode(), buffer.size()));
  }
  void closeWrite() override {}
  void close() override { end(); }

  void feed(std::size_t size) {
    fed_ += size;
    serve();
  }
  void end() {
    ended_ = true;
    serve();
  }

  std::size_t reads = 0;
  std::size_t waits = 0;

 private:
  void serve() {
    const bool ready = fed_ > 0 || ended_;
    if (wait_ && ready) asio::post(executor_, asio::append(take(wait_), ErrorCode()));
    if (read_ && ready) {
      const std::size_t n = std::min(readBuffer_.size(), fed_);
      std::memset(readBuffer_.data(), 'x', n);
      fed_ -= n;
      const ErrorCode error = n == 0 ? ErrorCode(asio::error::eof) : ErrorCode();
      asio::post(executor_, asio::append(take(read_), error, n));
    }
  }

  // Boost 1.81's move assignment of a type-erased handler does not work:
  // they are only ever constructed in place and moved out.
  template <class Handler>
  static Handler take(std::optional<Handler>& pending) {
    Handler handler = std::move(*pending);
    pending.reset();
    return handler;
  }

  asio::any_io_executor executor_;
  std::size_t fed_ = 0;
  bool ended_ = false;
  asio::mutable_buffer readBuffer_;
  std::optional<IoHandler> read_;
  std::optional<WaitHandler> wait_;
};

TEST(Splice, AQuietDirectionHoldsNoPiece) {
  asio::io_context io;
  auto* source = new FedConn(io.get_executor());
  auto* back = new FedConn(io.get_executor());
  Conn from{std::unique_ptr<ConnImpl>(source)};
  Conn to{std::unique_ptr<ConnImpl>(back)};
  auto done = asio::co_spawn(io, splice(from, to, nullptr, {}), asio::use_future);
  io.poll();
  // Neither direction has had anything to read.
  EXPECT_EQ(splicePiecesHeld(), 0u);

  // A transfer of four full pieces and a bit: each of its reads fills a
  // piece but the last, and the source is not waited on between full ones.
  source->feed((4 << 20) / 16 * 4 + 100);
  io.poll();
  EXPECT_EQ(source->reads, 5u);
  EXPECT_EQ(source->waits, 2u);
  EXPECT_EQ(splicePiecesHeld(), 0u) << "a direction that went quiet kept its piece";

  // The next bursts take a piece again, and give it back again: also one
  // that fills the piece exactly, after which the source has nothing more.
  source->feed(1000);
  io.poll();
  EXPECT_EQ(source->reads, 6u);
  EXPECT_EQ(splicePiecesHeld(), 0u);
  source->feed(256 << 10);
  io.poll();
  EXPECT_EQ(source->reads, 7u);
  EXPECT_EQ(splicePiecesHeld(), 0u) << "a piece that a read filled was kept for a quiet source";

  source->end();
  back->end();
  io.poll();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  done.get();
}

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
