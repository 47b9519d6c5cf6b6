#pragma once
// The client side of stream_server.py, for tests and benchmarks: commands,
// streaming with SHA-256 digests, and the digests to expect.
#include "base/conn.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace vorn::netstack::testing {

using Bytes = std::vector<std::uint8_t>;

// A block of random bytes.
Bytes randomBlock(std::size_t size);
// Hex SHA-256 of `block` repeated `count` times.
std::string repeatedDigest(const Bytes& block, std::size_t count);

struct Received {
  ErrorCode error;  // eof at a clean end
  std::uint64_t bytes = 0;
  std::string digest;
};

boost::asio::awaitable<ErrorCode> writeAll(Conn& conn, const void* data, std::size_t size);
boost::asio::awaitable<ErrorCode> writeText(Conn& conn, const std::string& text);
// Writes `block` `count` times.
boost::asio::awaitable<ErrorCode> writeRepeated(Conn& conn, const Bytes& block, std::size_t count);
// Reads to end of stream (or an error), hashing what arrives.
boost::asio::awaitable<Received> readToEnd(Conn& conn);

// Reads to end of stream (or an error) as text.
boost::asio::awaitable<std::string> readText(Conn& conn);

// "S": the server sends `block` back `count` times; returns what arrived.
boost::asio::awaitable<Received> download(Conn& conn, const Bytes& block, std::size_t count);
// "U": sends `block` `count` times, half-closes and returns the server's "<digest> <bytes>" line.
boost::asio::awaitable<std::string> upload(Conn& conn, const Bytes& block, std::size_t count, int pauseSeconds = 0);

}  // namespace vorn::netstack::testing
