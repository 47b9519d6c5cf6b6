#pragma once
// A tunnel network run by hand on the calling thread, with one connection to
// a peer that the caller scripts packet by packet. Built on the manual clock
// (vorn_netstack_manual_clock): nothing happens between calls and time moves
// only when told, so the same calls make the same run. The hostile-input
// tests and the stack fuzzer use it.
#include "base/conn.hpp"
#include "netstack/clock.hpp"
#include "netstack/net.hpp"
#include "netstack/tcp_header.hpp"

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace vorn::netstack::testing {

class ScriptedPeer {
 public:
  struct Options {
    bool v6 = false;
    // The options of the peer's SYN-ACK; by default MSS 1380, window scale 7
    // and SACK permitted, as a Linux peer behind the tunnel sends them.
    std::vector<std::uint8_t> synAckOptions = {2, 4, 0x05, 0x64, 1, 3, 3, 7, 4, 2, 1, 1};
    std::uint16_t synAckWindow = 0xffff;
  };
  static constexpr std::uint16_t peerPort = 80;
  static constexpr std::uint32_t peerIsn = 1000;

  // Opens the network (10.0.0.2 and fd00::2, MTU 1420) and dials the peer
  // (10.0.0.1 or fd00::1), whose SYN-ACK is made from `options`.
  explicit ScriptedPeer(Options options);
  ScriptedPeer() : ScriptedPeer(Options{}) {}
  ~ScriptedPeer();
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  // Whether the dial succeeded.
  bool connected() const { return conn_.has_value(); }

  // Runs what is ready; advance also moves the clock first, in steps no
  // longer than lwIP's TCP timer interval so that no tick is skipped.
  void settle();
  void advance(Clock::duration duration);

  // Hands an IP packet to the network as if the engine had decrypted it.
  void deliverPacket(std::span<const std::uint8_t> packet);
  // A TCP segment from the peer's port to ours, in an IP packet between the
  // connection's addresses.
  void deliverSegment(std::vector<std::uint8_t> tcp);
  void deliverSegment(std::uint8_t flags, std::uint32_t sequence, std::uint32_t acknowledgement, std::uint16_t window,
                      std::span<const std::uint8_t> options = {}, std::size_t payload = 0);
  // Runs `deliveries` (calls of the deliver functions) as one burst, the way
  // the engine hands over what one receive brought: nothing else runs until
  // all are in.
  void deliverTogether(const std::function<void()>& deliveries);
  // An acknowledgement with SACK blocks ({start, end} pairs).
  void deliverSack(std::uint32_t acknowledgement, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& blocks,
                   std::uint16_t window = 0xffff);

  // Our side of the connection: writes queue behind each other; reading,
  // once started, goes on until stopped or the stream ends.
  void write(std::size_t bytes);
  void startReading();
  void stopReading() { keepReading_ = false; }
  static constexpr std::size_t defaultReadSize = 64 * 1024;
  // One read into a buffer of `size` bytes, which the reader then holds on to.
  void readOnce(std::size_t size = defaultReadSize);
  void closeWrite();
  void close();
  std::size_t bytesRead() const { return bytesRead_; }
  // Bytes read that differ from what the peer sent at their place in its
  // stream (each segment's payload is made from its sequence numbers).
  std::size_t bytesReadWrong() const { return bytesReadWrong_; }
  std::size_t bytesWritten() const { return bytesWritten_; }
  // Our side itself, for operations the script has no call for.
  Conn& conn() { return *conn_; }

  // TCP headers of what the network sent on the connection since the last call.
  std::vector<TcpHeader> takeSent();
  // Payload sizes of our data segments since the last call, in order.
  std::vector<std::size_t> takeDataSizes();
  // Packets the network sent that are not TCP (ICMP answers, UDP), in all.
  std::size_t otherPacketsSent() const { return otherPacketsSent_; }

  std::uint16_t ourPort() const { return ourPort_; }
  // Sequence numbers as the peer sees them.
  std::uint32_t ourIsn() const { return ourIsn_; }
  // One past the highest sequence number we have sent.
  std::uint32_t sentEnd() const { return sentEnd_; }
  // What the peer last acknowledged to us, by this script.
  std::uint32_t peerAcknowledged() const { return peerAcknowledged_; }
  // The peer's next sequence number: our latest acknowledgement.
  std::uint32_t peerNext() const { return peerNext_; }

 private:
  std::vector<std::uint8_t> inPacket(std::vector<std::uint8_t> tcp) const;
  void collect(std::span<const std::uint8_t> packet);
  void writeMore();
  void readMore();

  boost::asio::io_context io_;
  std::shared_ptr<Net> net_;
  bool v6_;
  std::optional<Conn> conn_;
  std::uint16_t ourPort_ = 0;
  std::uint32_t ourIsn_ = 0;
  std::uint32_t sentEnd_ = 0;
  std::uint32_t peerAcknowledged_ = 0;
  std::uint32_t peerNext_ = peerIsn + 1;
  std::vector<TcpHeader> sent_;
  std::vector<std::size_t> dataSizes_;
  std::size_t otherPacketsSent_ = 0;
  // Our side: what waits to be written, what is being written, reading.
  std::size_t toWrite_ = 0;
  std::vector<std::uint8_t> writing_;
  bool writeBusy_ = false;
  std::vector<std::uint8_t> readBuffer_;
  std::size_t readSize_ = defaultReadSize;
  bool readBusy_ = false;
  bool keepReading_ = false;
  bool ended_ = false;
  bool together_ = false;
  std::size_t bytesRead_ = 0;
  std::size_t bytesReadWrong_ = 0;
  std::size_t bytesWritten_ = 0;
};

}  // namespace vorn::netstack::testing
