#pragma once
// Hands lwIP one acknowledgement per connection for each batch of packets
// that arrive together, instead of every one of them. lwIP processes each
// acknowledgement in full, and each one that lets it send walks the whole
// queue of unacknowledged segments to find its end: thousands of segments on
// a long path. A bare acknowledgement that moves the acknowledged point on
// says nothing that its connection's next one in the same batch does not, so
// it is held until the batch is over (the executor's next turn) and replaced
// by a later one. Anything else (data, SACK blocks, a duplicate, a handshake
// or closing segment) releases what is held first, so order is kept.
// Everything runs on the tunnel executor.
#include "netstack/tcp_header.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace vorn::netstack {

class AckMerger : public std::enable_shared_from_this<AckMerger> {
 public:
  using Deliver = std::function<void(std::span<const std::uint8_t> packet, const std::optional<TcpHeader>& header)>;

  AckMerger(boost::asio::any_io_executor executor, Deliver deliver);

  // An IP packet from the tunnel with its TCP header, if it has one.
  void submit(std::span<const std::uint8_t> packet, const std::optional<TcpHeader>& header);
  // Drops what is held; nothing is delivered afterwards.
  void close();

 private:
  // A bare acknowledgement is an IP header and a TCP header with options.
  static constexpr std::size_t largestHeld = 128;
  struct Held {
    TcpHeader header;
    std::array<std::uint8_t, largestHeld> bytes;
    std::size_t size;
    std::span<const std::uint8_t> packet() const { return {bytes.data(), size}; }
  };

  static Held hold(std::span<const std::uint8_t> packet, const TcpHeader& header);

  void releaseAll();

  boost::asio::any_io_executor executor_;
  Deliver deliver_;
  std::vector<Held> held_;
  bool releasePosted_ = false;
  bool closed_ = false;
};

}  // namespace vorn::netstack
