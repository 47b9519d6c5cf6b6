/*
 * Implements the client side with libsodium: randomBlock and repeatedDigest make the data and the
 * SHA-256 to expect. The coroutines write commands and blocks with async_write and read until an
 * error, hashing what arrives or gathering it as text. download sends the "S" command and one copy
 * of the block, then hashes the reply to end of stream. upload sends "U" and the block count
 * times, half-closes, and returns what the server answers. as_tuple hands errors back as values,
 * so each coroutine returns its error instead of throwing.
 */
#include "stream_protocol.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <sodium.h>

namespace vorn::netstack::testing {
namespace asio = boost::asio;
namespace {

// Finalising consumes the state; the text buffer holds two hex digits per byte plus the terminator
// that sodium_bin2hex writes.
std::string hexDigest(crypto_hash_sha256_state& state) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&state, digest);
  char text[2 * sizeof digest + 1];
  sodium_bin2hex(text, sizeof text, digest, sizeof digest);
  return text;
}

}  // namespace

Bytes randomBlock(std::size_t size) {
  Bytes block(size);
  randombytes_buf(block.data(), block.size());
  return block;
}

// Feeding the block count times gives the digest of their concatenation without building it; a
// count of 0 gives the digest of empty input.
std::string repeatedDigest(const Bytes& block, std::size_t count) {
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  for (std::size_t i = 0; i < count; ++i) crypto_hash_sha256_update(&state, block.data(), block.size());
  return hexDigest(state);
}

asio::awaitable<ErrorCode> writeAll(Conn& conn, const void* data, std::size_t size) {
  auto [error, written] = co_await asio::async_write(conn, asio::buffer(data, size), asio::as_tuple(asio::use_awaitable));
  co_return error;
}

asio::awaitable<ErrorCode> writeText(Conn& conn, const std::string& text) {
  co_return co_await writeAll(conn, text.data(), text.size());
}

asio::awaitable<ErrorCode> writeRepeated(Conn& conn, const Bytes& block, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (auto error = co_await writeAll(conn, block.data(), block.size())) co_return error;
  }
  co_return ErrorCode{};
}

asio::awaitable<Received> readToEnd(Conn& conn) {
  Received received;
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  Bytes buffer(256 * 1024);
  for (;;) {
    auto [error, n] = co_await conn.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    // Bytes that arrive along with an error, eof included, are still hashed and counted before the
    // loop ends.
    crypto_hash_sha256_update(&state, buffer.data(), n);
    received.bytes += n;
    if (error) {
      received.error = error;
      break;
    }
  }
  received.digest = hexDigest(state);
  co_return received;
}

asio::awaitable<Received> download(Conn& conn, const Bytes& block, std::size_t count) {
  // The count goes in the command line and the block follows once; a failed write returns a
  // Received that carries only the error.
  if (auto error = co_await writeText(conn, "S " + std::to_string(block.size()) + " " + std::to_string(count) + "\n")) {
    co_return Received{error};
  }
  if (auto error = co_await writeAll(conn, block.data(), block.size())) co_return Received{error};
  co_return co_await readToEnd(conn);
}

asio::awaitable<std::string> upload(Conn& conn, const Bytes& block, std::size_t count, int pauseSeconds) {
  const std::string command = pauseSeconds > 0 ? "U " + std::to_string(pauseSeconds) + "\n" : "U\n";
  if (auto error = co_await writeText(conn, command)) co_return "write failed: " + error.message();
  if (auto error = co_await writeRepeated(conn, block, count)) co_return "write failed: " + error.message();
  // Half-closing lets the server see where the upload ends; its answer is then read until end of
  // stream or an error.
  conn.closeWrite();
  co_return co_await readText(conn);
}

asio::awaitable<std::string> readText(Conn& conn) {
  std::string text;
  Bytes buffer(256);
  for (;;) {
    auto [error, n] = co_await conn.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    text.append(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
    // Any error, eof included, ends reading; the text so far is returned and the error itself is
    // dropped.
    if (error) co_return text;
  }
}

}  // namespace vorn::netstack::testing
