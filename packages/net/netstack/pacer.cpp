#include "netstack/pacer.hpp"

#include "netstack/tcp_header.hpp"

#include <algorithm>

namespace vorn::netstack {
namespace {

using namespace std::chrono_literals;
using Clock = RateModel::Clock;

// Anything this small carries no bulk data (an acknowledgement with SACK
// blocks, a handshake, a DNS query).
constexpr std::size_t smallPacket = 200;
// The bucket holds at most this long at the current rate, bounded above so
// that a burst stays well inside the few dozen datagrams a peer's socket may
// hold, and below by 16 packets: at low rates every wake-up of the tunnel
// thread costs more CPU than the packets it sends (measured at 40 ms round
// trips: 37 -> 28 CPU s/GB).
constexpr auto burstTime = 500us;
constexpr double minimumBurst = 16 * 1500;
constexpr double maximumBurst = 48 * 1024;
// Waking more often than this costs more than the smoothness gains.
constexpr auto shortestWait = 50us;
// A probe whose packet was lost is timed by its retransmission; give up on
// it after this long rather than wait for that.
constexpr auto probeLifetime = 1s;

}  // namespace

Pacer::Pacer(boost::asio::any_io_executor executor, Send send)
    : timer_(std::move(executor)), send_(std::move(send)), model_(Clock::now()), refilledAt_(Clock::now()) {}

void Pacer::submit(std::span<const std::uint8_t> packet) {
  if (closed_) return;
  if (waiting_.empty() && packet.size() < smallPacket) {
    send_(packet);
    return;
  }
  std::vector<std::uint8_t> copy;
  if (!spare_.empty()) {
    copy = std::move(spare_.back());
    spare_.pop_back();
  }
  copy.assign(packet.begin(), packet.end());
  waiting_.push_back(std::move(copy));
  if (!timerArmed_) release();
}

void Pacer::release() {
  const auto now = Clock::now();
  const double rate = model_.pacingRate();
  const double burst = std::clamp(rate * std::chrono::duration<double>(burstTime).count(), minimumBurst, maximumBurst);
  tokens_ = std::min(burst, tokens_ + rate * std::chrono::duration<double>(now - refilledAt_).count());
  refilledAt_ = now;
  // A packet goes while the bucket is not in debt, so a packet larger than
  // the bucket still leaves and the debt delays the next one.
  while (!waiting_.empty() && tokens_ >= 0) {
    std::vector<std::uint8_t> packet = std::move(waiting_.front());
    waiting_.pop_front();
    tokens_ -= static_cast<double>(packet.size());
    transmit(packet, now);
    if (closed_) return;
    spare_.push_back(std::move(packet));
  }
  if (!waiting_.empty()) armTimer(now);
}

void Pacer::armTimer(Clock::time_point now) {
  const double seconds = -tokens_ / model_.pacingRate();
  const auto wait = std::max<Clock::duration>(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)),
                                              shortestWait);
  timerArmed_ = true;
  timer_.expires_at(now + wait);
  timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& error) {
    if (error) return;
    if (auto self = weak.lock()) {
      self->timerArmed_ = false;
      if (!self->closed_) self->release();
    }
  });
}

bool Pacer::firstTransmission(std::uint16_t sourcePort, std::uint16_t destinationPort, std::uint32_t sequenceEnd) {
  const std::uint32_t ports = std::uint32_t{sourcePort} << 16 | destinationPort;
  SentMark& mark = sent_[(ports ^ ports >> 13) % sent_.size()];
  if (mark.ports == ports && sequenceAtOrAfter(mark.sequenceEnd, sequenceEnd)) return false;
  mark = {ports, sequenceEnd};
  return true;
}

void Pacer::transmit(std::span<const std::uint8_t> packet, Clock::time_point now) {
  if (probe_ && now - probe_->sentAt > probeLifetime) probe_.reset();
  if (const auto header = readTcpHeader(packet); header && header->payloadLength > 0) {
    model_.sent(header->payloadLength);
    const auto end = header->sequence + static_cast<std::uint32_t>(header->payloadLength);
    if (firstTransmission(header->sourcePort, header->destinationPort, end) && !probe_) {
      probe_ = Probe{header->sourcePort, header->destinationPort, end, now};
    }
  }
  send_(packet);
}

void Pacer::inbound(const TcpHeader& header) {
  if (!probe_ || !header.hasAck || header.sourcePort != probe_->destinationPort ||
      header.destinationPort != probe_->sourcePort || !sequenceAtOrAfter(header.acknowledgement, probe_->sequenceEnd)) {
    return;
  }
  const auto now = Clock::now();
  model_.roundTrip(now - probe_->sentAt, now);
  probe_.reset();
}

void Pacer::acknowledged(std::size_t bytes, bool appLimited) { model_.acknowledged(bytes, appLimited, Clock::now()); }

void Pacer::close() {
  closed_ = true;
  timer_.cancel();
  waiting_.clear();
  spare_.clear();
}

}  // namespace vorn::netstack
