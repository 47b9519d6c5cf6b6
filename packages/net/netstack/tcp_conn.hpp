#pragma once
// A TCP connection of the tunnel network as a Conn. The lwIP side lives on
// the tunnel executor; the Conn posts every operation there and completes
// it on the caller's executor.
#include "base/conn.hpp"
#include "netstack/completion.hpp"
#include "netstack/sack_recovery.hpp"
#include "netstack/stack.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

struct tcp_pcb;
struct pbuf;

namespace vorn::netstack {

class TcpStream final : public Stack::Member, public std::enable_shared_from_this<TcpStream> {
 public:
  // Takes over an established pcb (tunnel executor); `handshake` is the time
  // from sending the SYN to its answer.
  static std::shared_ptr<TcpStream> adopt(Stack& stack, tcp_pcb* pcb, Clock::duration handshake);
  ~TcpStream() override;

  // All on the tunnel executor.
  void read(asio::mutable_buffer buffer, Completion<ErrorCode, std::size_t> completion);
  // Completes once a read would not wait (ConnImpl::waitReadable). The
  // reader has let go of what it read, so the window opens for it.
  void waitReadable(Completion<ErrorCode> completion);
  // Any thread: whether a read would not wait, as the tunnel executor last
  // saw it, so that a reader need not ask it.
  bool readableNow() const { return readable_.load(std::memory_order_acquire); }
  void write(asio::const_buffer buffer, Completion<ErrorCode, std::size_t> completion);
  // Any thread: promises `size` bytes of lwIP's send buffer to a write that
  // its caller is told is done at once; writeReserved brings the bytes in
  // later, in order. False when the buffer has no such room or writing is over.
  bool reserve(std::size_t size);
  // Tunnel executor: the bytes of a successful reserve.
  void writeReserved(const std::vector<std::uint8_t>& data);
  void closeWrite();
  void close();
  void networkClosed() override;

  // An acknowledgement with SACK blocks for `pcb`, after lwIP processed it;
  // ignored unless the pcb belongs to a stream.
  static void sackArrived(tcp_pcb* pcb, std::span<const SackBlock> blocks);
  // lwIP's TCP timer ran; likewise ignored unless the pcb belongs to a stream.
  static void timerRan(tcp_pcb* pcb, Clock::time_point now);

  // lwIP callbacks.
  void received(pbuf* data);
  void sent(std::size_t acknowledged);
  void failed(ErrorCode error);

  struct Private {};
  TcpStream(Private, Stack& stack, tcp_pcb* pcb);

 private:
  // The stream that owns `pcb` and is still tracked by its network, if any.
  static TcpStream* of(tcp_pcb* pcb);
  void serveRead();
  void serveWait();
  bool readyToRead() const { return !received_.empty() || failure_ || peerFinished_ || closed_; }
  void publishReadable() { readable_.store(readyToRead(), std::memory_order_release); }
  void serveWrite();
  // What lwIP may have in flight: the smaller of our window and the receiver's.
  std::size_t sendWindow() const;
  std::size_t windowRoom() const;
  std::size_t batchSize(std::size_t wanted) const;
  std::size_t writeRoom() const;
  void applyCongestionWindow();
  std::size_t consume(asio::mutable_buffer buffer);
  void openWindow();
  void releasePcb();
  void releaseIfFinished();
  void failPending(ErrorCode error);
  void stopWriting() { credit_.store(noCredit); }
  static constexpr std::int64_t noCredit = INT64_MIN / 2;

  Stack* stack_;  // null once the stack no longer tracks this stream
  asio::any_io_executor tunnel_;
  tcp_pcb* pcb_;  // null once lwIP owns or has freed it
  SackRecovery recovery_;
  ReceiveWindow window_;
  std::uint32_t acknowledgedUpTo_ = 0;  // the end of what lwIP has reported acknowledged
  std::uint32_t windowEdge_ = 0;        // where the receiver's window ended when last seen
  std::deque<pbuf*> received_;
  std::size_t frontOffset_ = 0;
  // What the last read handed over. It counts against the window until the
  // reader comes back for more, having let go of it, so that what a stalled
  // reader keeps in its buffer and what lwIP holds for it stay within one
  // window.
  std::size_t handedOver_ = 0;
  bool peerFinished_ = false;
  bool writeShut_ = false;
  // The last write was taken only in part; its writer will be back with the rest.
  bool writerHasMore_ = false;
  bool closed_ = false;
  bool readScheduled_ = false;
  ErrorCode failure_;
  // lwIP's free send buffer less what reserve has promised and writeReserved
  // has not yet brought; negative once writing is over. Changed by the
  // tunnel executor only in steps (written, acknowledged), so a promise taken
  // meanwhile on another thread is never overwritten.
  std::atomic<std::int64_t> credit_{0};
  asio::mutable_buffer readBuffer_;
  Completion<ErrorCode, std::size_t> pendingRead_;
  Completion<ErrorCode> pendingWait_;
  std::atomic<bool> readable_{false};
  asio::const_buffer writeBuffer_;
  Completion<ErrorCode, std::size_t> pendingWrite_;
};

// The Conn handed to callers; `executor` is the caller's executor.
Conn makeTunnelConn(std::shared_ptr<TcpStream> stream, asio::any_io_executor tunnel, asio::any_io_executor executor);

}  // namespace vorn::netstack
