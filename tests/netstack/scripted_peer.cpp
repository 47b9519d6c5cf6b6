/*
 * Drives a Net by hand on a private io_context. The constructor dials the peer, catches our SYN
 * through the outbound sink and answers it with a scripted SYN-ACK. From then on, every packet the
 * network sends passes through collect, which records our port, ISN, sentEnd_ and peerNext_.
 * Deliveries wrap peer segments in packets with the connection's addresses and position-checked
 * payload bytes, and they move peerAcknowledged_ forward only within what we have sent. Our side's
 * writes and reads chain their completion handlers back into writeMore and readMore, guarded by
 * busy flags and ended_. Nothing runs except inside settle, which advance calls after each clock
 * step.
 */
#include "scripted_peer.hpp"

#include "packet_builder.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>

namespace vorn::netstack::testing {
namespace {

namespace asio = boost::asio;

// The addresses that the peer's packets carry, matching those passed to Net::Create and DialTCP
// below.
constexpr std::uint8_t ourV4[] = {10, 0, 0, 2}, peerV4[] = {10, 0, 0, 1};
constexpr std::uint8_t ourV6[] = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
constexpr std::uint8_t peerV6[] = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
// lwIP's TCP timer interval (TCP_TMR_INTERVAL).
constexpr auto timerTick = std::chrono::milliseconds(25);
// The RST flag bit; deliverSegment keeps RST segments from moving peerAcknowledged_.
constexpr std::uint8_t rst = 0x04;

// The peer's byte at a sequence number: a period (251) that no segment size
// divides, so a segment handed over in the wrong place reads wrong.
std::uint8_t peerByte(std::uint32_t sequence) { return static_cast<std::uint8_t>(sequence % 251); }

}  // namespace

ScriptedPeer::ScriptedPeer(Options options) : v6_(options.v6) {
  auto created = Net::Create(io_.get_executor(), {*IpAddress::parse("10.0.0.2"), *IpAddress::parse("fd00::2")}, {}, 1420);
  // When creation fails, net_ stays null and conn_ empty, so connected() is false and deliveries
  // only poll the loop.
  if (!created) return;
  net_ = *created;
  // The sink sees every packet the network sends; collect sorts out the connection's segments.
  net_->interface()->setOutboundSink([this](std::span<const std::uint8_t> packet) { collect(packet); });
  // Shared: a dial that the handshake does not complete ends only when the network closes.
  auto dialled = std::make_shared<std::optional<Result<Conn>>>();
  // The dial runs as a coroutine on io_, and its result lands in dialled only when the loop runs.
  asio::co_spawn(io_, net_->DialTCP(*IpAddress::parse(v6_ ? "fd00::1" : "10.0.0.1"), peerPort, noDeadline),
                 [dialled](std::exception_ptr, Result<Conn> result) { *dialled = std::move(result); });
  // Running the loop sends our SYN out through the sink, where collect records ourPort_ and
  // ourIsn_.
  settle();
  if (ourPort_ == 0) return;  // no SYN left
  // The SYN-ACK acknowledges our SYN (ourIsn_ + 1) from peerIsn; tcpSegment is told the option
  // length so the header has room for the bytes copied after its fixed 20.
  std::vector<std::uint8_t> synAck =
      tcpSegment(peerPort, ourPort_, peerIsn, ourIsn_ + 1, syn | ack, options.synAckOptions.size(), 0, options.synAckWindow);
  std::ranges::copy(options.synAckOptions, synAck.begin() + 20);
  deliverSegment(std::move(synAck));
  // Set by hand because this SYN-ACK skips the flags-taking deliverSegment, which would track it.
  peerAcknowledged_ = ourIsn_ + 1;
  // Only a dial that completed successfully fills conn_; a failed or still-pending one leaves
  // connected() false.
  if (*dialled && **dialled) conn_.emplace(std::move(***dialled));
  // Drops the handshake's records so a test starts with empty ones.
  takeSent();
  takeDataSizes();
}

ScriptedPeer::~ScriptedPeer() {
  // Set first so that handlers of pending reads and writes start nothing new while the loop drains
  // them.
  ended_ = true;
  if (conn_) conn_->close();
  if (net_) {
    // Closing from inside the loop: the network then tears down at once.
    asio::post(io_, [net = net_] { net->Close(); });
    settle();
  }
  // Resetting conn_ and settling once more lets any handler still queued run while `this`, which
  // the handlers capture, is alive.
  conn_.reset();
  settle();
}

void ScriptedPeer::settle() {
  // An io_context that ran out of work stays stopped until restarted, so each poll needs a restart
  // first.
  io_.restart();
  io_.poll();
}

void ScriptedPeer::advance(Clock::duration duration) {
  while (duration > Clock::duration::zero()) {
    // Example: advance(60ms) moves the clock 25, 25, then 10 ms, settling after each step.
    const auto step = std::min<Clock::duration>(duration, timerTick);
    Clock::advance(step);
    duration -= step;
    settle();
  }
}

std::vector<std::uint8_t> ScriptedPeer::inPacket(std::vector<std::uint8_t> tcp) const {
  // Byte 7 of an IPv6 header is the hop limit, and its addresses sit at 8 and 24; in IPv4 the TTL
  // is byte 8 and the addresses sit at 12 and 16.
  std::vector<std::uint8_t> packet = v6_ ? ipv6(tcp) : ipv4(tcp);
  if (v6_) {
    packet[7] = 64;
    std::ranges::copy(peerV6, packet.begin() + 8);
    std::ranges::copy(ourV6, packet.begin() + 24);
  } else {
    packet[8] = 64;
    std::ranges::copy(peerV4, packet.begin() + 12);
    std::ranges::copy(ourV4, packet.begin() + 16);
  }
  return packet;
}

void ScriptedPeer::deliverPacket(std::span<const std::uint8_t> packet) {
  if (net_) net_->interface()->deliverInbound(packet);
  // Inside deliverTogether, settling waits for the end of the burst, so nothing runs between its
  // packets.
  if (!together_) settle();
}

void ScriptedPeer::deliverTogether(const std::function<void()>& deliveries) {
  // The flag makes deliverPacket skip its own settle; the single settle below runs the whole
  // burst.
  together_ = true;
  deliveries();
  together_ = false;
  settle();
}

void ScriptedPeer::deliverSegment(std::vector<std::uint8_t> tcp) {
  deliverPacket(inPacket(std::move(tcp)));
}

void ScriptedPeer::deliverSegment(std::uint8_t flags, std::uint32_t sequence, std::uint32_t acknowledgement,
                                  std::uint16_t window, std::span<const std::uint8_t> options, std::size_t payload) {
  // Options fill whole words; the last is padded with end-of-options.
  const std::size_t optionBytes = std::min<std::size_t>((options.size() + 3) / 4 * 4, 40);
  auto tcp = tcpSegment(peerPort, ourPort_, sequence, acknowledgement, flags, optionBytes, payload, window);
  std::copy_n(options.begin(), std::min(options.size(), optionBytes), tcp.begin() + 20);
  // The payload byte at offset k gets peerByte(sequence + k), the content readMore checks on our
  // side.
  for (std::size_t i = 20 + optionBytes; i < tcp.size(); ++i) {
    tcp[i] = peerByte(sequence + static_cast<std::uint32_t>(i - 20 - optionBytes));
  }
  // peerAcknowledged_ moves only forward and never past what we have sent, in wrap-aware order;
  // segments without ACK or with RST leave it.
  if ((flags & ack) != 0 && !(flags & rst) && sequenceAtOrAfter(acknowledgement, peerAcknowledged_) &&
      sequenceAtOrAfter(sentEnd_, acknowledgement)) {
    peerAcknowledged_ = acknowledgement;
  }
  deliverSegment(std::move(tcp));
}

void ScriptedPeer::deliverSack(std::uint32_t acknowledgement,
                               const std::vector<std::pair<std::uint32_t, std::uint32_t>>& blocks, std::uint16_t window) {
  if (sequenceAtOrAfter(acknowledgement, peerAcknowledged_) && sequenceAtOrAfter(sentEnd_, acknowledgement)) {
    peerAcknowledged_ = acknowledgement;
  }
  // Sent at peerNext_, the place our side last acknowledged for the peer's stream.
  deliverSegment(sackSegment(peerPort, ourPort_, peerNext_, acknowledgement, blocks, window));
}

void ScriptedPeer::collect(std::span<const std::uint8_t> packet) {
  // A packet that does not parse as TCP counts as other; TCP for another port is dropped without
  // counting.
  const auto header = readTcpHeader(packet);
  if (!header) ++otherPacketsSent_;
  if (!header || header->destinationPort != peerPort) return;
  // Our SYN names the connection: the TCP flags follow the IP header (no options from lwIP).
  const std::size_t flagsAt = (v6_ ? 40 : 20) + 13;
  // Only the first SYN is taken, while ourPort_ is still zero; the SYN consumes one sequence
  // number, so sentEnd_ starts just past it.
  if (ourPort_ == 0 && (packet[flagsAt] & syn) != 0) {
    ourPort_ = header->sourcePort;
    ourIsn_ = header->sequence;
    sentEnd_ = ourIsn_ + 1;
  }
  if (header->sourcePort != ourPort_) return;
  const std::uint32_t end = header->sequence + static_cast<std::uint32_t>(header->payloadLength);
  if (header->payloadLength > 0) dataSizes_.push_back(header->payloadLength);
  // sentEnd_ only advances, so retransmissions of earlier bytes leave it where it is.
  if (sequenceAtOrAfter(end, sentEnd_)) sentEnd_ = end;
  if (header->hasAck && sequenceAtOrAfter(header->acknowledgement, peerNext_)) peerNext_ = header->acknowledgement;
  sent_.push_back(*header);
}

std::vector<TcpHeader> ScriptedPeer::takeSent() { return std::exchange(sent_, {}); }

std::vector<std::size_t> ScriptedPeer::takeDataSizes() { return std::exchange(dataSizes_, {}); }

void ScriptedPeer::write(std::size_t bytes) {
  toWrite_ += bytes;
  writeMore();
  settle();
}

void ScriptedPeer::writeMore() {
  if (!conn_ || writeBusy_ || ended_ || toWrite_ == 0) return;
  // Everything queued goes out in one write of filler bytes; writes made meanwhile gather in
  // toWrite_ for the next one.
  writing_.assign(std::exchange(toWrite_, 0), 'w');
  writeBusy_ = true;
  asio::async_write(*conn_, asio::buffer(writing_), [this](ErrorCode error, std::size_t written) {
    writeBusy_ = false;
    bytesWritten_ += written;
    // After an error, what waits is dropped, so the writeMore call below starts nothing.
    if (error) toWrite_ = 0;
    writeMore();
  });
}

void ScriptedPeer::startReading() {
  keepReading_ = true;
  readMore();
  settle();
}

// keepReading_ is cleared right after the read starts, so its handler's readMore stops after this
// one read; if a read is already busy, none starts.
void ScriptedPeer::readOnce(std::size_t size) {
  readSize_ = size;
  keepReading_ = true;
  readMore();
  keepReading_ = false;
  readSize_ = defaultReadSize;
  settle();
}

void ScriptedPeer::readMore() {
  if (!conn_ || readBusy_ || ended_ || !keepReading_) return;
  // Resized on each read, so readOnce's size holds only for the read it starts.
  readBuffer_.resize(readSize_);
  readBusy_ = true;
  conn_->async_read_some(asio::buffer(readBuffer_), [this](ErrorCode error, std::size_t read) {
    readBusy_ = false;
    for (std::size_t i = 0; i < read; ++i) {
      // The peer's data starts at peerIsn + 1, so stream offset n should hold peerByte(peerIsn + 1
      // + n).
      if (readBuffer_[i] != peerByte(peerIsn + 1 + static_cast<std::uint32_t>(bytesRead_ + i))) ++bytesReadWrong_;
    }
    bytesRead_ += read;
    // Bytes that arrive with an error, eof included, are counted and checked before reading stops.
    if (error) {
      keepReading_ = false;
      return;
    }
    readMore();
  });
}

void ScriptedPeer::closeWrite() {
  if (conn_ && !ended_) conn_->closeWrite();
  settle();
}

void ScriptedPeer::close() {
  if (conn_ && !ended_) conn_->close();
  // Set even without a connection, so no later write or read starts.
  ended_ = true;
  settle();
}

}  // namespace vorn::netstack::testing
