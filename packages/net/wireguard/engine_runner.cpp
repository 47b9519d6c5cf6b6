/*
 * Drives the engine on one executor: datagrams, outbound packets, timer wakeups and posted drains
 * each call the engine with the current time, then followUp. followUp rearms the timer on an
 * earlier deadline and posts at most one drain for queued handshakes.
 */
#include "wireguard/engine_runner.hpp"

#include <boost/asio/post.hpp>

namespace vorn::wireguard {

EngineRunner::EngineRunner(boost::asio::any_io_executor executor, std::shared_ptr<vorn::PacketInterface> iface,
                           Timing timing)
    : executor_(executor),
      iface_(iface),
      bind_(executor,
            [this](std::span<const std::uint8_t> datagram, const DatagramPort::Endpoint& from) {
              engine_.onDatagram(now(), datagram, from);
              followUp();
            }),
      engine_(std::move(iface), bind_, timing),
      timer_(executor) {}

EngineRunner::~EngineRunner() { close(); }

void EngineRunner::attach() {
  iface_->setOutboundSink([this](std::span<const std::uint8_t> packet) {
    engine_.onPacket(now(), packet);
    followUp();
  });
}

vorn::Result<void> EngineRunner::up() {
  auto result = engine_.up(now());
  followUp();
  return result;
}

vorn::Result<void> EngineRunner::ipcSet(std::string_view text) {
  auto result = engine_.ipcSet(now(), text);
  followUp();
  return result;
}

void EngineRunner::close() {
  if (closed_) return;
  closed_ = true;
  // Clearing the sink stops further outbound packets from reaching the engine.
  iface_->setOutboundSink({});
  engine_.close();
  waitingUntil_.reset();
  timer_.cancel();
}

void EngineRunner::followUp() {
  if (closed_) return;
  const auto next = engine_.nextDeadline();
  if (next && (!waitingUntil_ || *next < *waitingUntil_)) wait(*next);
  if (engine_.handshakesWaiting() && !drainPosted_) {
    drainPosted_ = true;
    // The shared pointer keeps the runner alive until the drain runs.
    boost::asio::post(executor_, [self = shared_from_this()] { self->drain(); });
  }
}

void EngineRunner::wait(Clock::time_point until) {
  waitingUntil_ = until;
  timer_.expires_at(until);
  timer_.async_wait([weak = weak_from_this(), until](const boost::system::error_code& error) {
    const auto self = weak.lock();
    // A wait replaced by an earlier one, or cancelled, leaves no trace.
    if (error || !self || self->waitingUntil_ != until) return;
    self->waitingUntil_.reset();
    self->engine_.onTimer(now());
    self->followUp();
  });
}

void EngineRunner::drain() {
  // Cleared first, so followUp below can post another drain.
  drainPosted_ = false;
  if (closed_) return;
  engine_.drainHandshakes(now());
  followUp();
}

}  // namespace vorn::wireguard
