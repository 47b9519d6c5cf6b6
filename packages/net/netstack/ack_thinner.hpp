#pragma once
// Sends fewer bare acknowledgements than lwIP makes. lwIP acknowledges every
// second segment; through the tunnel each acknowledgement is a datagram that
// both ends encrypt, send and decrypt, and a Linux receiver behind a tunnel
// device (which merges segments) sends a third as many. So an acknowledgement
// that only moves the acknowledged point on is held a moment and replaced by
// its connection's next one; so is one whose SACK blocks only say that more
// arrived at the end of the newest run (behind a hole lwIP acknowledges every
// second such segment, as it does in-sequence data). One that says anything
// else (a duplicate, a new hole, a repaired one, a window opening up) goes at
// once, as do held ones once three have been merged or the work in hand on
// the executor is done (the packets that arrived together). Held longer, on
// a timer, the last of each burst cost the tunnel thread a wake-up of its own
// on a slow or lossy path, whose bursts come farther apart than any hold.
// A data segment carries the latest acknowledgement itself and makes a held
// one needless.
// Everything runs on the tunnel executor.
#include "netstack/tcp_header.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

namespace vorn::netstack {

class AckThinner : public std::enable_shared_from_this<AckThinner> {
 public:
  using Send = std::function<void(std::span<const std::uint8_t> packet, const TcpHeader& header)>;

  AckThinner(boost::asio::any_io_executor executor, Send send);

  // A TCP packet from lwIP with its parsed header, in the order lwIP sends.
  void submit(std::span<const std::uint8_t> packet, const TcpHeader& header);
  // Sends what is held; nothing is held afterwards.
  void flush();
  // Drops what is held; nothing is sent afterwards.
  void close();

 private:
  // What a connection last sent, kept in a small table: a connection whose
  // entry another has taken is simply not thinned for a moment.
  struct Sent {
    std::uint32_t ports = 0;
    std::uint32_t acknowledgement = 0;
    std::uint16_t window = 0;
    std::size_t sackCount = 0;
    std::array<SackBlock, 4> sack{};
  };
  struct Held {
    TcpHeader header;
    int merged = 0;
    std::vector<std::uint8_t> packet;
  };

  Sent& sentEntry(std::uint32_t ports);
  void sendNow(std::span<const std::uint8_t> packet, const TcpHeader& header);
  void release(std::size_t index);
  void releaseLater();

  boost::asio::any_io_executor executor_;
  Send send_;
  std::array<Sent, 256> sent_{};
  std::vector<Held> held_;
  bool releasePosted_ = false;
  bool closed_ = false;
};

}  // namespace vorn::netstack
