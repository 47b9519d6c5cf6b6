#include "netstack/tcp_conn.hpp"

extern "C" {
#include "lwip/pbuf.h"
#include "lwip/tcp.h"
}

#include <boost/asio/append.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <limits>
#include <utility>

namespace vorn::netstack {
namespace {

// A write waits until the window has room for this much (or its whole size,
// or an eighth of the window, if smaller) so that a fast writer hands lwIP large
// pieces, not one segment at a time as acknowledgements trickle in.
constexpr std::size_t writeLowWater = 64 * 1024;
// Up to this window lwIP may also hold a batch that the window cannot take yet.
constexpr std::size_t shortPathWindow = 512 * 1024;
// A read takes at most a quarter of the window, or this much if that is
// less: what it hands over stays shut out of the window until the reader
// comes back, and a reader that stalls keeps it besides what lwIP holds.
constexpr std::size_t smallestReadLimit = 64 * 1024;
// tcp_write and tcp_recved take 16-bit lengths.
constexpr std::size_t lwipChunk = 0xffff;
// Writes up to this size may be reported done before lwIP has the bytes.
constexpr std::size_t earlyWriteLimit = 16 * 1024;
// A connection's first receive window (receive_window.hpp); TCP_WND, with
// its window scale fixed in the SYN, is the ceiling (64 KiB for a peer
// that does not scale windows).
constexpr std::size_t initialReceiveWindow = 256 * 1024;

err_t onReceive(void* arg, tcp_pcb*, pbuf* data, err_t) {
  static_cast<TcpStream*>(arg)->received(data);
  return ERR_OK;
}

err_t onSent(void* arg, tcp_pcb*, u16_t acknowledged) {
  static_cast<TcpStream*>(arg)->sent(acknowledged);
  return ERR_OK;
}

void onError(void* arg, err_t error) {
  ErrorCode code;
  switch (error) {
    case ERR_CLSD:  // both directions finished normally
      break;
    case ERR_RST:
      code = asio::error::connection_reset;
      break;
    case ERR_ABRT:  // lwIP gave up retransmitting
      code = asio::error::timed_out;
      break;
    default:
      code = asio::error::connection_aborted;
  }
  static_cast<TcpStream*>(arg)->failed(code);
}

void detachCallbacks(tcp_pcb* pcb) {
  tcp_arg(pcb, nullptr);
  tcp_recv(pcb, nullptr);
  tcp_sent(pcb, nullptr);
  tcp_err(pcb, nullptr);
}

}  // namespace

TcpStream::TcpStream(Private, Stack& stack, tcp_pcb* pcb)
    : stack_(&stack),
      tunnel_(stack.executor()),
      pcb_(pcb),
      window_(stack.receiveBudget(), initialReceiveWindow, TCP_WND_MAX(pcb)) {}

std::shared_ptr<TcpStream> TcpStream::adopt(Stack& stack, tcp_pcb* pcb, Clock::duration handshake) {
  auto stream = std::make_shared<TcpStream>(Private{}, stack, pcb);
  stream->window_.roundTripSeen(handshake);
  tcp_arg(pcb, stream.get());
  tcp_recv(pcb, onReceive);
  tcp_sent(pcb, onSent);
  tcp_err(pcb, onError);
  stack.attach(stream);
  // The handshake just finished and no window beyond the SYN's 64 KiB has
  // been offered yet: the first acknowledgement offers ours.
  pcb->rcv_wnd = pcb->rcv_ann_wnd = static_cast<tcpwnd_size_t>(stream->window_.size());
  stream->applyCongestionWindow();
  stream->credit_.store(static_cast<std::int64_t>(pcb->snd_buf));
  stream->acknowledgedUpTo_ = pcb->lastack;
  stream->windowEdge_ = pcb->lastack + pcb->snd_wnd;
  return stream;
}

TcpStream::~TcpStream() {
  for (pbuf* data : received_) pbuf_free(data);
}

void TcpStream::read(asio::mutable_buffer buffer, Completion<ErrorCode, std::size_t> completion) {
  if (closed_) return completion.complete(asio::error::bad_descriptor, 0);
  if (pendingRead_ || pendingWait_) return completion.complete(asio::error::in_progress, 0);
  openWindow();
  if (buffer.size() == 0) return completion.complete({}, 0);
  readBuffer_ = buffer;
  pendingRead_ = std::move(completion);
  serveRead();
}

void TcpStream::serveRead() {
  if (!pendingRead_) return;
  if (!received_.empty()) {
    const std::size_t n = consume(readBuffer_);
    pendingRead_.complete({}, n);
  } else if (failure_) {
    pendingRead_.complete(failure_, 0);
  } else if (peerFinished_) {
    pendingRead_.complete(asio::error::eof, 0);
  }
}

void TcpStream::waitReadable(Completion<ErrorCode> completion) {
  if (closed_) return completion.complete(asio::error::bad_descriptor);
  if (pendingRead_ || pendingWait_) return completion.complete(asio::error::in_progress);
  openWindow();
  pendingWait_ = std::move(completion);
  serveWait();
}

void TcpStream::serveWait() {
  if (pendingWait_ && readyToRead()) pendingWait_.complete({});
}

std::size_t TcpStream::consume(asio::mutable_buffer buffer) {
  auto* out = static_cast<std::uint8_t*>(buffer.data());
  const std::size_t most = std::min(buffer.size(), std::max(smallestReadLimit, window_.size() / 4));
  std::size_t copied = 0;
  while (copied < most && !received_.empty()) {
    pbuf* front = received_.front();
    const std::size_t available = front->tot_len - frontOffset_;
    const std::size_t n = std::min(available, most - copied);
    pbuf_copy_partial(front, out + copied, static_cast<u16_t>(n), static_cast<u16_t>(frontOffset_));
    copied += n;
    frontOffset_ += n;
    if (frontOffset_ == front->tot_len) {
      pbuf_free(front);
      received_.pop_front();
      frontOffset_ = 0;
    }
  }
  handedOver_ += copied;
  publishReadable();
  return copied;
}

void TcpStream::openWindow() {
  // The window opens only for what the reader has taken and let go of: that
  // is the flow control.
  const std::size_t taken = std::exchange(handedOver_, 0);
  if (pcb_ == nullptr || taken == 0) return;
  const std::uint32_t edge = pcb_->rcv_nxt + pcb_->rcv_wnd;
  for (std::size_t left = window_.drained(taken, edge, Clock::now()); left > 0;) {
    const std::size_t chunk = std::min(left, lwipChunk);
    tcp_recved(pcb_, static_cast<u16_t>(chunk));
    left -= chunk;
  }
}

void TcpStream::write(asio::const_buffer buffer, Completion<ErrorCode, std::size_t> completion) {
  if (closed_) return completion.complete(asio::error::bad_descriptor, 0);
  if (failure_) return completion.complete(failure_, 0);
  if (writeShut_ || pcb_ == nullptr) return completion.complete(asio::error::broken_pipe, 0);
  if (pendingWrite_) return completion.complete(asio::error::in_progress, 0);
  if (buffer.size() == 0) return completion.complete({}, 0);
  writeBuffer_ = buffer;
  pendingWrite_ = std::move(completion);
  serveWrite();
}

std::size_t TcpStream::sendWindow() const { return std::min<std::size_t>(pcb_->cwnd, pcb_->snd_wnd); }

std::size_t TcpStream::windowRoom() const {
  std::size_t window = sendWindow();
  // A small window's queues are short to walk, and a batch waiting beyond it
  // lets lwIP refill it on every acknowledgement, which a short path needs
  // to keep its few segments in flight. It also keeps a closed window probed:
  // with nothing in flight, no acknowledgement would call us again.
  if (window <= shortPathWindow) window += writeLowWater;
  const std::size_t used = pcb_->snd_lbb - pcb_->lastack;
  // The field itself: tcp_sndbuf() caps it at 16 bits.
  return window > used ? std::min<std::size_t>(window - used, pcb_->snd_buf) : 0;
}

std::size_t TcpStream::batchSize(std::size_t wanted) const {
  // An eighth: waiting for more would leave a small window idle for part of
  // each round.
  return std::max<std::size_t>(1, std::min({wanted, writeLowWater, sendWindow() / 8}));
}

std::size_t TcpStream::writeRoom() const {
  // lwIP walks its whole queue of unsent segments on every tcp_write and,
  // while that queue is not empty, its whole queue of unacknowledged ones on
  // every acknowledgement; on a long path both hold thousands of segments.
  // So bytes go in only when the window takes them at once, a batch at a
  // time, and the unsent queue stays empty in between.
  const std::size_t room = windowRoom();
  return room >= batchSize(writeBuffer_.size()) ? room : 0;
}

void TcpStream::serveWrite() {
  if (!pendingWrite_ || pcb_ == nullptr) return;
  const std::size_t space = writeRoom();
  if (space == 0) return;  // sent() calls again
  const auto* data = static_cast<const std::uint8_t*>(writeBuffer_.data());
  const std::size_t want = std::min(writeBuffer_.size(), space);
  std::size_t written = 0;
  err_t error = ERR_OK;
  while (written < want) {
    const std::size_t chunk = std::min(want - written, lwipChunk);
    const u8_t more = written + chunk < want ? TCP_WRITE_FLAG_MORE : 0;
    error = tcp_write(pcb_, data + written, static_cast<u16_t>(chunk), TCP_WRITE_FLAG_COPY | more);
    if (error != ERR_OK) break;
    written += chunk;
  }
  if (written == 0) {
    // ERR_MEM: the segment queue is full; acknowledgements will drain it.
    if (error != ERR_MEM) pendingWrite_.complete(asio::error::connection_aborted, 0);
    return;
  }
  tcp_output(pcb_);
  credit_.fetch_sub(static_cast<std::int64_t>(written));
  writerHasMore_ = written < writeBuffer_.size();
  pendingWrite_.complete({}, written);
}

bool TcpStream::reserve(std::size_t size) {
  const auto wanted = static_cast<std::int64_t>(size);
  std::int64_t credit = credit_.load();
  while (credit >= wanted) {
    if (credit_.compare_exchange_weak(credit, credit - wanted)) return true;
  }
  return false;
}

void TcpStream::writeReserved(const std::vector<std::uint8_t>& data) {
  // Gone or failed since the promise: the writer's next operation says why.
  if (closed_ || failure_ || writeShut_ || pcb_ == nullptr) return;
  err_t error = ERR_OK;
  for (std::size_t written = 0; written < data.size() && error == ERR_OK;) {
    const std::size_t chunk = std::min(data.size() - written, lwipChunk);
    const u8_t more = written + chunk < data.size() ? TCP_WRITE_FLAG_MORE : 0;
    error = tcp_write(pcb_, data.data() + written, static_cast<u16_t>(chunk), TCP_WRITE_FLAG_COPY | more);
    written += chunk;
  }
  if (error != ERR_OK) {
    // The room was promised, so only exhausted memory gets here. The writer
    // was told the bytes went out: end the connection with a reset rather
    // than let it continue with a hole in its stream.
    auto self = shared_from_this();
    failure_ = asio::error::connection_aborted;
    stopWriting();
    detachCallbacks(pcb_);
    tcp_abort(pcb_);
    pcb_ = nullptr;
    if (stack_ != nullptr) stack_->detach(this);
    stack_ = nullptr;
    publishReadable();
    failPending(failure_);
    serveWait();
    return;
  }
  tcp_output(pcb_);
}

void TcpStream::received(pbuf* data) {
  auto self = shared_from_this();
  if (data == nullptr) {
    peerFinished_ = true;
  } else {
    received_.push_back(data);
    window_.arrived(pcb_->rcv_nxt, Clock::now());
  }
  publishReadable();
  serveWait();
  // Hand data to the reader once the packets queued right now are processed,
  // so one read collects a burst rather than a single segment.
  if (pendingRead_ && !readScheduled_) {
    readScheduled_ = true;
    asio::post(tunnel_, [self] {
      self->readScheduled_ = false;
      self->serveRead();
    });
  }
  if (data == nullptr) releaseIfFinished();
}

void TcpStream::sent(std::size_t acknowledged) {
  auto self = shared_from_this();
  if (stack_ != nullptr) {
    // The window has room for a batch and no write waits to fill it (nor is
    // about to, with the rest of a partly taken one), or the sender had
    // reached the edge of the window the receiver offered before this
    // acknowledgement: the ends of the connection, not the path, set the
    // pace. (Judged against the new window, a sender held at the edge looks
    // free as soon as an acknowledgement moves the edge on; a receiver whose
    // window was still growing went unnoticed, and its slow first rounds
    // ended start-up early.)
    const bool outOfData =
        pcb_->unsent == nullptr && !pendingWrite_ && !writerHasMore_ && windowRoom() >= batchSize(writeLowWater);
    const bool receiverLimited = static_cast<std::int32_t>(pcb_->snd_nxt + pcb_->mss - windowEdge_) > 0;
    windowEdge_ = pcb_->lastack + pcb_->snd_wnd;
    // Bytes that SACK blocks showed arrived were counted then, not now. lwIP
    // reports a large acknowledgement in several calls, hence the running end.
    const auto end = static_cast<std::uint32_t>(acknowledgedUpTo_ + acknowledged);
    const std::uint32_t sacked = recovery_.sackedBefore(end) - recovery_.sackedBefore(acknowledgedUpTo_);
    acknowledgedUpTo_ = end;
    stack_->pacer().acknowledged(acknowledged - std::min<std::size_t>(acknowledged, sacked), outOfData || receiverLimited);
    applyCongestionWindow();
  }
  if (!writeShut_) credit_.fetch_add(static_cast<std::int64_t>(acknowledged));
  serveWrite();
}

TcpStream* TcpStream::of(tcp_pcb* pcb) {
  // A stream's pcb carries onSent; a dial still in progress does not.
  if (pcb->sent != onSent || pcb->callback_arg == nullptr) return nullptr;
  auto* stream = static_cast<TcpStream*>(pcb->callback_arg);
  return stream->pcb_ == pcb && stream->stack_ != nullptr ? stream : nullptr;
}

void TcpStream::timerRan(tcp_pcb* pcb, Clock::time_point now) {
  if (auto* stream = of(pcb)) stream->recovery_.probeTail(pcb, now, stream->stack_->pacer().minRoundTrip());
}

void TcpStream::sackArrived(tcp_pcb* pcb, std::span<const SackBlock> blocks) {
  auto* stream = of(pcb);
  if (stream == nullptr) return;
  // lwIP shrinks its window on duplicate acknowledgements; ours, from the
  // rate, decides what may be resent.
  stream->applyCongestionWindow();
  const std::uint32_t arrived = stream->recovery_.acknowledged(pcb, blocks);
  // What reached the peer counts for the rate when the peer reports it, not
  // when a repaired gap releases it all at once.
  if (arrived > 0) stream->stack_->pacer().acknowledged(arrived, false);
  // The newly SACKed data left the network: the window has room for as much
  // new, which a waiting write may bring (lwIP reports only cumulative
  // acknowledgements, and those wait for the gap). The write's own output
  // comes first: each tcp_output that sends walks the whole queue of
  // unacknowledged segments, so one call should send everything.
  stream->applyCongestionWindow();
  stream->serveWrite();
  tcp_output(pcb);
}

void TcpStream::applyCongestionWindow() {
  // Replaces lwIP's loss-driven window (see rate_model.hpp); lwIP sends
  // right after this callback returns, within the new window. lwIP counts
  // everything above the cumulative acknowledgement as in flight; what the
  // peer's SACK blocks hold is not, so the window reaches past it. Otherwise
  // a gap at the front would stop new data until it is repaired, and with no
  // new data arriving a lost resend would wait for the retransmission timeout.
  if (const auto window = stack_->pacer().congestionWindow()) {
    const std::uint64_t open = *window + recovery_.heldBeyond(pcb_->lastack);
    pcb_->cwnd = static_cast<tcpwnd_size_t>(std::min<std::uint64_t>(open, std::numeric_limits<tcpwnd_size_t>::max()));
  }
}

void TcpStream::failed(ErrorCode error) {
  auto self = shared_from_this();
  stopWriting();
  pcb_ = nullptr;  // lwIP has freed it
  if (error) {
    failure_ = error;
    for (pbuf* data : received_) pbuf_free(data);
    received_.clear();
    frontOffset_ = 0;
  } else {
    peerFinished_ = true;
  }
  publishReadable();
  serveRead();
  serveWait();
  if (pendingWrite_) pendingWrite_.complete(error ? error : ErrorCode(asio::error::broken_pipe), 0);
  if (stack_ != nullptr) stack_->detach(this);
  stack_ = nullptr;
}

void TcpStream::closeWrite() {
  if (closed_ || writeShut_) return;
  auto self = shared_from_this();
  writeShut_ = true;
  stopWriting();
  if (pendingWrite_) pendingWrite_.complete(asio::error::operation_aborted, 0);
  if (pcb_ != nullptr) tcp_shutdown(pcb_, 0, 1);
  releaseIfFinished();
}

void TcpStream::releaseIfFinished() {
  if (pcb_ != nullptr && writeShut_ && peerFinished_) releasePcb();
}

void TcpStream::releasePcb() {
  // lwIP finishes the closing handshake (and TIME_WAIT) on its own.
  detachCallbacks(pcb_);
  if (tcp_close(pcb_) != ERR_OK) tcp_abort(pcb_);
  pcb_ = nullptr;
  if (stack_ != nullptr) stack_->detach(this);
  stack_ = nullptr;
}

void TcpStream::close() {
  if (closed_) return;
  auto self = shared_from_this();
  closed_ = true;
  stopWriting();
  // Closing with unread data makes lwIP send a reset, as a socket would.
  if (pcb_ != nullptr) releasePcb();
  if (stack_ != nullptr) stack_->detach(this);
  stack_ = nullptr;
  for (pbuf* data : received_) pbuf_free(data);
  received_.clear();
  publishReadable();
  failPending(asio::error::operation_aborted);
  pendingWait_.complete(asio::error::operation_aborted);
}

void TcpStream::networkClosed() {
  auto self = shared_from_this();
  failure_ = asio::error::network_down;
  stopWriting();
  if (pcb_ != nullptr) {
    detachCallbacks(pcb_);
    tcp_abort(pcb_);
    pcb_ = nullptr;
  }
  stack_ = nullptr;
  for (pbuf* data : received_) pbuf_free(data);
  received_.clear();
  publishReadable();
  failPending(failure_);
  serveWait();
}

void TcpStream::failPending(ErrorCode error) {
  if (pendingRead_) pendingRead_.complete(error, 0);
  if (pendingWrite_) pendingWrite_.complete(error, 0);
}

namespace {

class TunnelConn final : public ConnImpl {
 public:
  TunnelConn(std::shared_ptr<TcpStream> stream, asio::any_io_executor tunnel, asio::any_io_executor executor)
      : stream_(std::move(stream)), tunnel_(std::move(tunnel)), executor_(std::move(executor)) {}

  ~TunnelConn() override {
    asio::post(tunnel_, [stream = std::move(stream_)] { stream->close(); });
  }

  asio::any_io_executor executor() override { return executor_; }

  void readSome(asio::mutable_buffer buffer, IoHandler handler) override {
    asio::post(tunnel_, [stream = stream_, buffer, completion = Completion<ErrorCode, std::size_t>(
                                                       std::move(handler), executor_)]() mutable {
      stream->read(buffer, std::move(completion));
    });
  }

  bool readableNow() override { return stream_->readableNow(); }

  void waitReadable(WaitHandler handler) override {
    asio::post(tunnel_, [stream = stream_, completion = Completion<ErrorCode>(std::move(handler), executor_)]() mutable {
      stream->waitReadable(std::move(completion));
    });
  }

  void writeSome(asio::const_buffer buffer, IoHandler handler) override {
    // A small write that lwIP has room for is done at once, from a copy:
    // a request head or a short answer then costs no round trip to the
    // tunnel executor and back before the caller goes on.
    if (buffer.size() > 0 && buffer.size() <= earlyWriteLimit && stream_->reserve(buffer.size())) {
      const auto* bytes = static_cast<const std::uint8_t*>(buffer.data());
      asio::post(tunnel_, [stream = stream_, data = std::vector<std::uint8_t>(bytes, bytes + buffer.size())] {
        stream->writeReserved(data);
      });
      asio::post(executor_, asio::append(std::move(handler), ErrorCode{}, buffer.size()));
      return;
    }
    asio::post(tunnel_, [stream = stream_, buffer, completion = Completion<ErrorCode, std::size_t>(
                                                       std::move(handler), executor_)]() mutable {
      stream->write(buffer, std::move(completion));
    });
  }

  void closeWrite() override {
    asio::post(tunnel_, [stream = stream_] { stream->closeWrite(); });
  }

  void close() override {
    asio::post(tunnel_, [stream = stream_] { stream->close(); });
  }

 private:
  std::shared_ptr<TcpStream> stream_;
  asio::any_io_executor tunnel_;
  asio::any_io_executor executor_;
};

}  // namespace

Conn makeTunnelConn(std::shared_ptr<TcpStream> stream, asio::any_io_executor tunnel, asio::any_io_executor executor) {
  return Conn(std::make_unique<TunnelConn>(std::move(stream), std::move(tunnel), std::move(executor)));
}

}  // namespace vorn::netstack
