/*
 * Opens a TCP connection through the tunnel's lwIP stack. startDial wraps the handler in a
 * Completion, routes the caller's cancellation to a posted abandon, and posts start to the tunnel
 * executor, where DialOperation does all its work from then on. The operation owns the pcb until
 * lwIP connects, reports an error, or the deadline or a cancellation abandons it. Every ending
 * goes through finish, which cancels the timer, detaches from the stack and completes the
 * Completion, which ignores any later call.
 */
#include "netstack/dial.hpp"

#include "netstack/completion.hpp"
#include "netstack/lwip_address.hpp"
#include "netstack/tcp_conn.hpp"

extern "C" {
#include "lwip/tcp.h"
}

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace vorn::netstack {
namespace {

// lwIP names its errors only when built for debugging.
std::string lwipErrorText(err_t error) {
  // Codes not listed here are reported by their number.
  switch (error) {
    case ERR_MEM:
      return "out of memory";
    case ERR_BUF:
      return "no free local port";
    case ERR_USE:
      return "address in use";
    case ERR_CLSD:
      return "connection closed";
    default:
      return "lwIP error " + std::to_string(error);
  }
}

class DialOperation final : public Stack::Member, public std::enable_shared_from_this<DialOperation> {
 public:
  DialOperation(std::shared_ptr<Stack> stack, IpAddress address, std::uint16_t port, Deadline deadline,
                Completion<Result<Conn>> completion, asio::any_io_executor caller, std::function<void()> onConnected)
      : stack_(std::move(stack)),
        address_(std::move(address)),
        port_(port),
        deadline_(deadline),
        completion_(std::move(completion)),
        caller_(std::move(caller)),
        onConnected_(std::move(onConnected)),
        timer_(stack_->executor()) {}

  // Tunnel executor from here on.
  void start() {
    if (stack_->isClosed()) return finish(failure("the tunnel network is closed"));
    if (!stack_->hasFamily(address_.family())) {
      return finish(failure(address_.isV4() ? "the tunnel network has no IPv4 address"
                                            : "the tunnel network has no IPv6 address"));
    }
    if (deadline_ <= std::chrono::steady_clock::now()) return finish(failure("deadline exceeded"));
    stack_->limitTimeWait();
    pcb_ = tcp_new_ip_type(address_.isV4() ? IPADDR_TYPE_V4 : IPADDR_TYPE_V6);
    if (pcb_ == nullptr) return finish(failure("out of memory"));
    // lwIP keeps only this raw pointer; the shared handles given to attach and to the timer keep
    // the operation alive.
    tcp_arg(pcb_, this);
    tcp_err(pcb_, onError);
    // A proxy forwards what it has at once; Nagle would only add delay.
    tcp_nagle_disable(pcb_);
    const ip_addr_t remote = toLwip(address_);
    synSent_ = Clock::now();
    // The callbacks are cleared before tcp_abort, so the abort cannot run onError and finish this
    // operation from inside this failure path.
    if (const err_t error = tcp_connect(pcb_, &remote, port_, onConnected); error != ERR_OK) {
      tcp_arg(pcb_, nullptr);
      tcp_err(pcb_, nullptr);
      tcp_abort(pcb_);
      pcb_ = nullptr;
      return finish(failure(error == ERR_RTE ? "no route to host" : lwipErrorText(error)));
    }
    stack_->attach(shared_from_this());
    stack_->wakeTcpTimer();
    // Without a deadline no timer is set, and only lwIP's error callback, a cancellation or the
    // network closing ends a pending dial.
    if (deadline_ != noDeadline) {
      timer_.expires_at(deadline_);
      timer_.async_wait([self = shared_from_this()](const ErrorCode& error) {
        // An error here means finish cancelled the timer; only a real expiry abandons the dial.
        if (!error) self->abandon("deadline exceeded");
      });
    }
  }

  // An abandon that arrives after the dial has ended finds pcb_ null and a spent Completion, so
  // the caller sees no change.
  void abandon(const char* reason) {
    if (pcb_ != nullptr) {
      tcp_arg(pcb_, nullptr);
      tcp_err(pcb_, nullptr);
      tcp_abort(pcb_);
      pcb_ = nullptr;
    }
    finish(failure(reason));
  }

  void networkClosed() override { abandon("the tunnel network is closed"); }

 private:
  static err_t onConnected(void* arg, tcp_pcb* pcb, err_t) {
    static_cast<DialOperation*>(arg)->connected(pcb);
    return ERR_OK;
  }

  static void onError(void* arg, err_t error) {
    auto* self = static_cast<DialOperation*>(arg);
    // lwIP has already freed the pcb, so pcb_ is cleared and the pcb is not aborted again.
    self->pcb_ = nullptr;  // lwIP has freed it
    self->finish(self->failure(error == ERR_RST   ? "connection refused"
                               : error == ERR_ABRT ? "connection timed out"
                                                   : lwipErrorText(error)));
  }

  void connected(tcp_pcb* pcb) {
    // Clearing pcb_ keeps a late abandon from aborting a connection that the stream now owns.
    pcb_ = nullptr;  // the stream owns it now
    // The time from SYN to connect is handed to the stream, for example 40 ms when the handshake
    // took 40 ms.
    auto stream = TcpStream::adopt(*stack_, pcb, Clock::now() - synSent_);
    // onConnected runs here, before finish posts the handler.
    if (onConnected_) onConnected_();
    finish(makeTunnelConn(std::move(stream), stack_->executor(), caller_));
  }

  std::unexpected<Error> failure(const std::string& reason) const {
    return fail("connect to " + address_.toHostString() + ":" + std::to_string(port_) + " through the tunnel: " +
                reason);
  }

  void finish(Result<Conn> result) {
    // Detaching may drop the last shared handle while lwIP still holds only the raw this, so the
    // operation keeps itself alive until finish returns.
    auto self = shared_from_this();
    timer_.cancel();
    stack_->detach(this);
    completion_.complete(std::move(result));
  }

  std::shared_ptr<Stack> stack_;
  IpAddress address_;
  std::uint16_t port_;
  Deadline deadline_;
  Completion<Result<Conn>> completion_;
  asio::any_io_executor caller_;
  std::function<void()> onConnected_;
  asio::steady_timer timer_;
  tcp_pcb* pcb_ = nullptr;
  Clock::time_point synSent_{};
};

}  // namespace

void startDial(const std::shared_ptr<Stack>& stack, IpAddress address, std::uint16_t port, Deadline deadline,
               asio::any_io_executor caller, std::function<void()> onConnected, DialHandler handler) {
  Completion<Result<Conn>> completion(std::move(handler), stack->executor());
  // The slot is read here, on the caller's thread, because that is where it must be connected.
  auto slot = completion.slot();
  auto operation = std::make_shared<DialOperation>(stack, address.unmapped().withoutZone(), port, deadline,
                                                   std::move(completion), std::move(caller), std::move(onConnected));
  if (slot.is_connected()) {
    slot.assign([operation, tunnel = stack->executor()](asio::cancellation_type type) {
      // Every cancellation type except none abandons the dial, and the abandon is posted because
      // lwIP is touched only on the tunnel executor.
      if (type == asio::cancellation_type::none) return;
      asio::post(tunnel, [operation] { operation->abandon("operation cancelled"); });
    });
  }
  asio::post(stack->executor(), [operation] { operation->start(); });
}

}  // namespace vorn::netstack
