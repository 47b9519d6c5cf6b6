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
constexpr double largestPacket = 1500;
// The most the bucket holds: a burst stays well inside the few dozen
// datagrams a peer's socket may hold.
constexpr double burst = 32 * largestPacket;
// Waking more often than this costs more than the smoothness gains.
constexpr auto shortestWait = 50us;
// While packets wait, the timer lets this much sending time build up before
// the next release: every wake-up costs several system calls, far more than
// sending the packets it releases. At most half the bucket, so that a late
// wake-up still finds room for what accrued meanwhile.
constexpr double batchSeconds = 1e-3;
constexpr double largestBatch = burst / 2;
// A wake-up that comes late (the tunnel thread was busy) finds more sending
// time than the bucket holds. That time is made up on the following wake-ups,
// at most this share above the rate, instead of being lost: lost, it left the
// pacer a few per cent below the model's rate, every round's delivery fell
// short of the estimate, and the estimate sank round after round. At most a
// bucket's worth is owed, so what the making up queues at the bottleneck stays
// below what a probing round may queue.
constexpr double makeUpShare = 0.25;
constexpr double largestDebt = burst;
// Buffers kept for reuse; more would only hold memory a burst once needed.
constexpr std::size_t maxSpare = 256;
// A probe whose packet was lost is timed by its retransmission; give up on
// it after this long rather than wait for that.
constexpr auto probeLifetime = 1s;
// The least window a connection keeps however long the queue: a few
// full-sized segments, so that one with nothing in flight can always send.
constexpr std::size_t leastShare = 4 * 1500;
// What may wait without TCP data: answers to pings, resets, SYNs and FINs,
// DNS queries. Nothing here resends them, and TCP and DNS resend their own,
// so past this much a new one is dropped: a host behind the peer that pings
// faster than the pace would otherwise grow the queue without end, and hold
// every connection's data behind the answers.
constexpr std::size_t controlLimit = 64 * 1024;

bool carriesData(const std::optional<TcpHeader>& header) { return header && header->payloadLength > 0; }

}  // namespace

Pacer::Pacer(boost::asio::any_io_executor executor, Send send)
    : timer_(std::move(executor)), send_(std::move(send)), model_(Clock::now()), refilledAt_(Clock::now()) {}

void Pacer::submit(std::span<const std::uint8_t> packet, const std::optional<TcpHeader>& header) {
  if (closed_) return;
  // Data that leaves at once is recorded too, so that its resend is known.
  std::uint32_t serial = 0;
  bool resent = false;
  if (header) {
    if (header->opens) opened(*header);
    if (header->payloadLength > 0) {
      Connection& connection = this->connection(header->sourcePort);
      resent = !firstTransmission(connection, *header);
      serial = connection.serial;
    }
  }
  // A bare acknowledgement never waits behind data: held back, it would
  // stall the peer's sending (its retransmission timer backing off) for as
  // long as our queue takes to drain.
  const bool bare = header && bareAcknowledgement(*header);
  if ((bare || (fresh_.empty() && resent_.empty())) && packet.size() < smallPacket) {
    send_(packet);
    return;
  }
  const bool data = carriesData(header);
  if (!data && controlBytes_ + packet.size() > controlLimit) return;
  std::vector<std::uint8_t> copy;
  if (!spare_.empty()) {
    copy = std::move(spare_.back());
    spare_.pop_back();
  }
  copy.assign(packet.begin(), packet.end());
  if (resent) dropSuperseded(*header, serial);
  queuedBytes_ += copy.size();
  if (!data) controlBytes_ += copy.size();
  // A resent segment fills a hole the receiver is waiting on; it goes ahead
  // of new data, which the receiver could only buffer.
  (resent ? resent_ : fresh_).push_back(Waiting{std::move(copy), header, serial});
  if (!timerArmed_) release(false);
}

Pacer::Connection& Pacer::connection(std::uint16_t localPort) {
  auto& page = connections_[localPort >> 8];
  if (!page) page = std::make_unique<ConnectionPage>();
  return (*page)[localPort & 0xff];
}

std::uint32_t Pacer::nextSerial() {
  // 0 is kept for a port no connection was seen on.
  if (++lastSerial_ == 0) ++lastSerial_;
  return lastSerial_;
}

void Pacer::opened(const TcpHeader& syn) { connection(syn.sourcePort) = {nextSerial(), syn.sequence + 1}; }

bool Pacer::firstTransmission(Connection& connection, const TcpHeader& data) {
  const std::uint32_t end = data.sequence + static_cast<std::uint32_t>(data.payloadLength);
  if (connection.serial != 0 && sequenceAtOrAfter(connection.sentEnd, end)) return false;
  // Data whose SYN never passed here (the pacer's own tests send such) starts
  // the port's record.
  if (connection.serial == 0) connection.serial = nextSerial();
  connection.sentEnd = end;
  return true;
}

void Pacer::dropSuperseded(const TcpHeader& resend, std::uint32_t connection) {
  // Only data carries a connection's serial.
  const auto superseded = [&](const Waiting& waiting) {
    return waiting.connection == connection &&
           waiting.header->sequence - resend.sequence + waiting.header->payloadLength <= resend.payloadLength;
  };
  for (auto& waiting : fresh_) {
    if (!superseded(waiting)) continue;
    queuedBytes_ -= waiting.bytes.size();
    if (spare_.size() < maxSpare) spare_.push_back(std::move(waiting.bytes));
  }
  std::erase_if(fresh_, superseded);
}

void Pacer::release(bool waited) {
  const auto now = Clock::now();
  const double rate = model_.pacingRate();
  const double earned = rate * std::chrono::duration<double>(now - refilledAt_).count();
  const double madeUp = std::min(owed_, makeUpShare * earned);
  owed_ -= madeUp;
  tokens_ += earned + madeUp;
  if (tokens_ > burst) {
    if (waited) owed_ = std::min(largestDebt, owed_ + tokens_ - burst);
    tokens_ = burst;
  }
  refilledAt_ = now;
  // A packet goes while the bucket is not in debt, so a packet larger than
  // the bucket still leaves and the debt delays the next one.
  while (tokens_ >= 0 && !(fresh_.empty() && resent_.empty())) {
    const bool resent = !resent_.empty();
    auto& queue = resent ? resent_ : fresh_;
    Waiting packet = std::move(queue.front());
    queue.pop_front();
    queuedBytes_ -= packet.bytes.size();
    if (!carriesData(packet.header)) controlBytes_ -= packet.bytes.size();
    // The model's rates count TCP payload, so that is what a data packet
    // spends; its headers (a few per cent) go free.
    const auto& header = packet.header;
    tokens_ -= static_cast<double>(header && header->payloadLength > 0 ? header->payloadLength : packet.bytes.size());
    transmit(packet, !resent, now);
    if (closed_) return;
    if (spare_.size() < maxSpare) spare_.push_back(std::move(packet.bytes));
  }
  if (!fresh_.empty() || !resent_.empty()) {
    armTimer(now);
  } else {
    owed_ = 0;  // all sent: nothing waits for the time lost
  }
}

void Pacer::armTimer(Clock::time_point now) {
  const double rate = model_.pacingRate();
  const double batch = std::clamp(rate * batchSeconds, largestPacket, largestBatch);
  const double seconds = (batch - largestPacket - tokens_) / rate;
  const auto wait = std::max<Clock::duration>(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)),
                                              shortestWait);
  timerArmed_ = true;
  timer_.expires_at(now + wait);
  timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& error) {
    if (error) return;
    if (auto self = weak.lock()) {
      self->timerArmed_ = false;
      if (!self->closed_) self->release(true);
    }
  });
}

void Pacer::transmit(const Waiting& packet, bool firstTime, Clock::time_point now) {
  if (probe_ && now - probe_->sentAt > probeLifetime) probe_.reset();
  // A resend while a probe is out may fill the gap that held the probe's
  // acknowledgement back, or make lwIP resend and re-cut what follows: the
  // acknowledgement then times something else than the probe's trip.
  if (probe_ && !firstTime) probe_.reset();
  if (const auto& header = packet.header; header && header->payloadLength > 0) {
    model_.sent(header->payloadLength);
    if (firstTime && !probe_) {
      probe_ = Probe{header->sourcePort, header->destinationPort, packet.connection,
                     header->sequence + static_cast<std::uint32_t>(header->payloadLength), now};
    } else if (probe_ && packet.connection == probe_->connection) {
      probe_->sentAfter += header->payloadLength;
    }
  }
  send_(packet.bytes);
}

void Pacer::inbound(const TcpHeader& header) {
  if (!probe_ || !header.hasAck || header.sourcePort != probe_->destinationPort ||
      header.destinationPort != probe_->sourcePort) {
    return;
  }
  // A newer connection may hold the probe's port by now (the probe's own had
  // ended); what it acknowledges says nothing of the probe.
  if (connection(probe_->sourcePort).serial != probe_->connection) {
    probe_.reset();
    return;
  }
  if (!sequenceAtOrAfter(header.acknowledgement, probe_->sequenceEnd)) return;
  // An acknowledgement beyond everything sent since the probe shows that the
  // probe's data had been sent (and had arrived) before: it was taken for new
  // by mistake, and its trip would look far shorter than the path's.
  const bool genuine = header.acknowledgement - probe_->sequenceEnd <= probe_->sentAfter;
  const auto now = Clock::now();
  if (genuine) model_.roundTrip(now - probe_->sentAt, now);
  probe_.reset();
}

std::optional<std::size_t> Pacer::congestionWindow() const {
  auto window = model_.congestionWindow();
  // Each connection is given the whole window, but all share this queue.
  // What waits beyond a window's worth counts against each one's, so the
  // queue stays within about two windows however many connections send,
  // rather than growing until lwIP resends, on its timer, packets that never
  // left. One connection alone never queues that much.
  if (window && queuedBytes_ > *window) *window -= std::min(*window - leastShare, queuedBytes_ - *window);
  return window;
}

void Pacer::acknowledged(std::size_t bytes, bool appLimited) {
  // While packets wait here the pace held the round back, whatever the
  // connection's ends did: what it delivered measures the path. A writer
  // that hands data over in large pieces looks out of data between pieces,
  // and counting those rounds as limited by it froze the model at whatever
  // start-up had found.
  model_.acknowledged(bytes, appLimited && queuedBytes_ == 0, Clock::now());
}

void Pacer::close() {
  closed_ = true;
  timer_.cancel();
  fresh_.clear();
  resent_.clear();
  queuedBytes_ = 0;
  controlBytes_ = 0;
  spare_.clear();
}

}  // namespace vorn::netstack
