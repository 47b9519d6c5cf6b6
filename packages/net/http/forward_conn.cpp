#include "http/forward_conn.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <openssl/conf.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <optional>

namespace vorn::http {
namespace {

namespace ssl = asio::ssl;
namespace beast = boost::beast;

// Completes a handler on its own executor, never inside the caller.
void complete(IoHandler handler, asio::any_io_executor fallback, ErrorCode ec, std::size_t n) {
  // The bound handler keeps its associated executor: post runs it there.
  asio::post(fallback, beast::bind_front_handler(std::move(handler), ec, n));
}

class WatchedConnImpl final : public ConnImpl, public IdleWatch {
 public:
  explicit WatchedConnImpl(Conn inner) : inner_(std::move(inner)), state_(std::make_shared<State>()) {}

  asio::any_io_executor executor() override { return inner_.get_executor(); }

  void watch(std::function<void()> onEnd) override {
    {
      std::lock_guard lock(state_->mu);
      state_->phase = Phase::watching;
      state_->onEnd = std::move(onEnd);
    }
    auto fallback = inner_.get_executor();
    // The read takes as much as a response head usually needs, so that a
    // reused connection's answer does not cost a second read.
    inner_.async_read_some(asio::buffer(state_->ahead),
                           [state = state_, fallback](ErrorCode ec, std::size_t n) mutable {
                             std::unique_lock lock(state->mu);
                             state->ec = ec;
                             state->begin = 0;
                             state->end = n;
                             if (state->waiter) {
                               Waiter w = std::move(*state->waiter);
                               state->waiter.reset();
                               state->phase = Phase::arrived;
                               std::size_t given = state->takeInto(w.buffer);
                               lock.unlock();
                               complete(std::move(w.handler), fallback, given > 0 ? ErrorCode{} : ec, given);
                               return;
                             }
                             state->phase = Phase::arrived;
                             if (state->readyWaiter) {
                               // The connection is in use again: what came is for the
                               // waiting reader's next read.
                               WaitHandler w = std::move(*state->readyWaiter);
                               state->readyWaiter.reset();
                               lock.unlock();
                               asio::post(fallback, asio::append(std::move(w), ErrorCode()));
                               return;
                             }
                             auto ended = std::move(state->onEnd);
                             lock.unlock();
                             if (ended) ended();
                           });
  }

  void readSome(asio::mutable_buffer buffer, IoHandler handler) override {
    std::unique_lock lock(state_->mu);
    if (state_->phase == Phase::watching) {
      state_->waiter.emplace(Waiter{buffer, std::move(handler)});
      return;
    }
    if (state_->phase == Phase::arrived && buffer.size() > 0) {
      state_->onEnd = nullptr;
      std::size_t given = state_->takeInto(buffer);
      complete(std::move(handler), inner_.get_executor(), given > 0 ? ErrorCode{} : state_->ec, given);
      return;
    }
    lock.unlock();
    inner_.async_read_some(buffer, std::move(handler));
  }

  // Read-ahead bytes (or the end the watch read met) make a read that
  // would not wait; while the watch read is pending, it is what the wait
  // waits for. Otherwise the connection underneath knows.
  void waitReadable(WaitHandler handler) override {
    std::unique_lock lock(state_->mu);
    if (state_->phase == Phase::watching) {
      state_->readyWaiter.emplace(std::move(handler));
      return;
    }
    const bool arrived = state_->phase == Phase::arrived;
    lock.unlock();
    if (arrived) {
      asio::post(inner_.get_executor(), asio::append(std::move(handler), ErrorCode()));
    } else {
      inner_.async_wait_readable(std::move(handler));
    }
  }
  bool readableNow() override {
    std::unique_lock lock(state_->mu);
    if (state_->phase == Phase::arrived) return true;
    if (state_->phase == Phase::watching) return false;
    lock.unlock();
    return inner_.readableNow();
  }

  void writeSome(asio::const_buffer buffer, IoHandler handler) override {
    inner_.async_write_some(buffer, std::move(handler));
  }
  void closeWrite() override { inner_.closeWrite(); }
  void close() override { inner_.close(); }

 private:
  enum class Phase { none, watching, arrived };
  struct Waiter {
    asio::mutable_buffer buffer;
    IoHandler handler;
  };
  // Shared with the pending watch read, which may outlive this object.
  struct State {
    std::mutex mu;
    Phase phase = Phase::none;
    std::array<char, 4096> ahead;
    std::size_t begin = 0, end = 0;  // what of `ahead` is still to be read
    ErrorCode ec;                    // how the watch read ended, once its bytes are read
    std::optional<Waiter> waiter;
    std::optional<WaitHandler> readyWaiter;
    std::function<void()> onEnd;

    // Moves read-ahead bytes into `to`; once none are left (or there were
    // none), reads go to the connection again. Returns the count.
    std::size_t takeInto(asio::mutable_buffer to) {
      std::size_t n = std::min(to.size(), end - begin);
      std::memcpy(to.data(), ahead.data() + begin, n);
      begin += n;
      if (begin == end && (n > 0 || ec)) phase = Phase::none;
      return n;
    }
  };

  Conn inner_;
  std::shared_ptr<State> state_;
};

class TlsConnImpl final : public ConnImpl {
 public:
  TlsConnImpl(Conn inner, ssl::context& context) : stream_(std::move(inner), context) {}

  ssl::stream<Conn>& stream() { return stream_; }

  asio::any_io_executor executor() override { return stream_.get_executor(); }
  void readSome(asio::mutable_buffer buffer, IoHandler handler) override {
    stream_.async_read_some(buffer, std::move(handler));
  }
  void writeSome(asio::const_buffer buffer, IoHandler handler) override {
    stream_.async_write_some(buffer, std::move(handler));
  }
  // TLS has no half-close that origins honour; ending the write side ends
  // the connection.
  void closeWrite() override { stream_.next_layer().close(); }
  void close() override { stream_.next_layer().close(); }

 private:
  ssl::stream<Conn> stream_;
};

}  // namespace

WatchedConn makeWatchedConn(Conn inner) {
  auto impl = std::make_unique<WatchedConnImpl>(std::move(inner));
  IdleWatch* watch = impl.get();
  return WatchedConn{Conn(std::move(impl)), watch};
}

asio::awaitable<Result<Conn>> tlsClientHandshake(Conn inner, ssl::context& context, const std::string& host) {
  auto impl = std::make_unique<TlsConnImpl>(std::move(inner), context);
  SSL* handle = impl->stream().native_handle();
  ErrorCode parseError;
  auto ip = asio::ip::make_address(host, parseError);
  if (parseError) {
    SSL_set_tlsext_host_name(handle, host.c_str());
    SSL_set1_host(handle, host.c_str());
  } else {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), ip.to_string().c_str());
  }
  impl->stream().set_verify_mode(ssl::verify_peer);

  ErrorCode ec;
  co_await impl->stream().async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    std::string text = "TLS handshake with " + host + " failed: " + ec.message();
    long verify = SSL_get_verify_result(handle);
    if (verify != X509_V_OK) text += " (" + std::string(X509_verify_cert_error_string(verify)) + ")";
    impl->close();
    co_return fail(text);
  }
  co_return Conn(std::move(impl));
}

std::shared_ptr<ssl::context> systemTlsContext() {
  // The relay starts OpenSSL without the system's configuration, which the
  // tunnel's cipher does not need; TLS to origins honours it, so it is read
  // here, once, before the first context (with the flags OpenSSL's own
  // start-up uses: a missing file or a failing module is not fatal).
  static std::once_flag configured;
  std::call_once(configured, [] {
    OPENSSL_load_builtin_modules();
    CONF_modules_load_file(nullptr, nullptr,
                           CONF_MFLAGS_DEFAULT_SECTION | CONF_MFLAGS_IGNORE_MISSING_FILE |
                               CONF_MFLAGS_IGNORE_RETURN_CODES);
    ERR_clear_error();
  });
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  context->set_default_verify_paths();
  context->set_verify_mode(ssl::verify_peer);
  return context;
}

}  // namespace vorn::http
