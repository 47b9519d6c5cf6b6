#pragma once
// A stream whose far side a test plays, for DNS exchanges over TCP without a
// network: writes are taken whole and kept; reads are served from the bytes
// the script has supplied (at most `maxRead` at a time) and wait while there
// are none, until the script ends the stream or the stream is closed.
#include "base/conn.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace vorn::netstack::testing {

// A DNS message as it travels over TCP: behind its two-byte length.
inline std::vector<std::uint8_t> framed(const std::vector<std::uint8_t>& message) {
  std::vector<std::uint8_t> out(2 + message.size());
  out[0] = static_cast<std::uint8_t>(message.size() >> 8);
  out[1] = static_cast<std::uint8_t>(message.size());
  std::copy(message.begin(), message.end(), out.begin() + 2);
  return out;
}

// Completes `handler` later, on its own executor, never inline.
inline void complete(const asio::any_io_executor& fallback, IoHandler handler, ErrorCode error, std::size_t count) {
  const auto executor = asio::get_associated_executor(handler, fallback);
  asio::post(fallback, asio::bind_executor(executor, [handler = std::move(handler), error, count]() mutable {
               std::move(handler)(error, count);
             }));
}

struct StreamScript {
  std::vector<std::uint8_t> written;
  std::size_t maxRead = std::numeric_limits<std::size_t>::max();
  int closes = 0;

  bool readWaiting() const { return waiting.has_value(); }
  void supply(std::span<const std::uint8_t> bytes) {
    pending.insert(pending.end(), bytes.begin(), bytes.end());
    serve();
  }
  // Reads past what was supplied see end of stream.
  void end() {
    ended = true;
    serve();
  }

  // The read in progress, completed on the handler's own executor.
  void read(asio::any_io_executor fallback, asio::mutable_buffer buffer, IoHandler handler) {
    waiting.emplace(Waiting{std::move(fallback), buffer, std::move(handler)});
    serve();
  }
  void close() {
    ++closes;
    closed = true;
    serve();
  }

 private:
  struct Waiting {
    asio::any_io_executor fallback;
    asio::mutable_buffer buffer;
    IoHandler handler;
  };

  void serve() {
    if (!waiting) return;
    ErrorCode error;
    std::size_t count = 0;
    if (closed) {
      error = asio::error::operation_aborted;
    } else if (!pending.empty()) {
      count = std::min({pending.size(), waiting->buffer.size(), maxRead});
      auto* out = static_cast<std::uint8_t*>(waiting->buffer.data());
      std::copy_n(pending.begin(), count, out);
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(count));
    } else if (ended) {
      error = asio::error::eof;
    } else {
      return;
    }
    Waiting done = std::move(*waiting);
    waiting.reset();
    complete(done.fallback, std::move(done.handler), error, count);
  }

  std::deque<std::uint8_t> pending;
  bool ended = false;
  bool closed = false;
  std::optional<Waiting> waiting;
};

class ScriptedStream final : public ConnImpl {
 public:
  ScriptedStream(asio::any_io_executor executor, std::shared_ptr<StreamScript> script)
      : executor_(std::move(executor)), script_(std::move(script)) {}

  asio::any_io_executor executor() override { return executor_; }
  void readSome(asio::mutable_buffer buffer, IoHandler handler) override {
    script_->read(executor_, buffer, std::move(handler));
  }
  void writeSome(asio::const_buffer buffer, IoHandler handler) override {
    const auto* bytes = static_cast<const std::uint8_t*>(buffer.data());
    script_->written.insert(script_->written.end(), bytes, bytes + buffer.size());
    complete(executor_, std::move(handler), ErrorCode{}, buffer.size());
  }
  void closeWrite() override {}
  void close() override { script_->close(); }

 private:
  asio::any_io_executor executor_;
  std::shared_ptr<StreamScript> script_;
};

inline Conn scriptedConn(asio::any_io_executor executor, std::shared_ptr<StreamScript> script) {
  return Conn(std::make_unique<ScriptedStream>(std::move(executor), std::move(script)));
}

}  // namespace vorn::netstack::testing
