#pragma once
// A TCP connection of the tunnel network as a Conn. The lwIP side lives on
// the tunnel executor; the Conn posts every operation there and completes
// it on the caller's executor.
#include "base/conn.hpp"
#include "netstack/completion.hpp"
#include "netstack/sack_recovery.hpp"
#include "netstack/stack.hpp"

#include <deque>
#include <memory>

struct tcp_pcb;
struct pbuf;

namespace vorn::netstack {

class TcpStream final : public Stack::Member, public std::enable_shared_from_this<TcpStream> {
 public:
  // Takes over an established pcb (tunnel executor).
  static std::shared_ptr<TcpStream> adopt(Stack& stack, tcp_pcb* pcb);
  ~TcpStream() override;

  // All on the tunnel executor.
  void read(asio::mutable_buffer buffer, Completion<ErrorCode, std::size_t> completion);
  void write(asio::const_buffer buffer, Completion<ErrorCode, std::size_t> completion);
  void closeWrite();
  void close();
  void networkClosed() override;

  // An acknowledgement with SACK blocks for `pcb`, after lwIP processed it;
  // ignored unless the pcb belongs to a stream.
  static void sackArrived(tcp_pcb* pcb, std::span<const SackBlock> blocks);

  // lwIP callbacks.
  void received(pbuf* data);
  void sent(std::size_t acknowledged);
  void failed(ErrorCode error);

  struct Private {};
  TcpStream(Private, Stack& stack, tcp_pcb* pcb);

 private:
  void serveRead();
  void serveWrite();
  void applyCongestionWindow();
  std::size_t consume(asio::mutable_buffer buffer);
  void releasePcb();
  void releaseIfFinished();
  void failPending(ErrorCode error);

  Stack* stack_;  // null once the stack no longer tracks this stream
  asio::any_io_executor tunnel_;
  tcp_pcb* pcb_;  // null once lwIP owns or has freed it
  SackRecovery recovery_;
  std::deque<pbuf*> received_;
  std::size_t frontOffset_ = 0;
  bool peerFinished_ = false;
  bool writeShut_ = false;
  bool closed_ = false;
  bool readScheduled_ = false;
  ErrorCode failure_;
  asio::mutable_buffer readBuffer_;
  Completion<ErrorCode, std::size_t> pendingRead_;
  asio::const_buffer writeBuffer_;
  Completion<ErrorCode, std::size_t> pendingWrite_;
};

// The Conn handed to callers; `executor` is the caller's executor.
Conn makeTunnelConn(std::shared_ptr<TcpStream> stream, asio::any_io_executor tunnel, asio::any_io_executor executor);

}  // namespace vorn::netstack
