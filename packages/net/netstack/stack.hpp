#pragma once
// The lwIP stack of one network: interfaces, addresses, packets to and from
// the engine, lwIP's timers, and everything that must end when the network
// closes. Everything here runs on the tunnel executor unless said otherwise.
#include "base/error.hpp"
#include "base/ip.hpp"
#include "base/packet_interface.hpp"
#include "netstack/ack_thinner.hpp"
#include "netstack/clock.hpp"
#include "netstack/pacer.hpp"
#include "netstack/receive_window.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <memory>
#include <span>
#include <thread>
#include <unordered_map>
#include <vector>

struct netif;
struct pbuf;

namespace vorn::netstack {

class Stack final : public PacketInterface, public std::enable_shared_from_this<Stack> {
 public:
  // Something holding lwIP resources (a connection, a dial, a DNS query).
  // While registered the stack keeps it alive; when the network closes it is
  // told to free its resources and fail what is pending.
  class Member {
   public:
    virtual ~Member() = default;
    virtual void networkClosed() = 0;
  };

  // Any thread; lwIP is initialised on the calling thread, which is safe
  // because no other network can be open at the same time.
  static Result<std::shared_ptr<Stack>> Open(boost::asio::any_io_executor tunnel, std::vector<IpAddress> local,
                                             std::vector<IpAddress> dnsServers, int mtu);
  ~Stack() override;

  void deliverInbound(std::span<const std::uint8_t> packet) override;
  void setOutboundSink(Sink sink) override;
  int mtu() const override { return mtu_; }
  // Any thread: closes on the tunnel executor and returns once done.
  void close() override;

  const boost::asio::any_io_executor& executor() const { return tunnel_; }
  // Any thread.
  bool isClosed() const { return closed_.load(std::memory_order_acquire); }
  bool hasFamily(IpAddress::Family family) const;
  const std::vector<IpAddress>& dnsServers() const { return dnsServers_; }

  void attach(std::shared_ptr<Member> member);
  void detach(Member* member);

  // Called by the interfaces' output functions.
  void sendOutbound(pbuf* packet);
  // A connection is being opened: lwIP's TCP timer must run again.
  void wakeTcpTimer();
  // Drops the oldest connections in TIME_WAIT beyond a small number.
  void limitTimeWait();
  // Paces what the connections send and tells them how much may be in flight.
  Pacer& pacer() { return *pacer_; }
  // What the connections' receive windows may grow into, together.
  const std::shared_ptr<ReceiveBudget>& receiveBudget() const { return receiveBudget_; }

  struct Private {};
  Stack(Private, boost::asio::any_io_executor tunnel, std::vector<IpAddress> local, std::vector<IpAddress> dnsServers,
        int mtu);

 private:
  Result<void> start();
  void scheduleTimers();
  void runTimers();
  void armTimer();
  // Sends the acknowledgements lwIP holds back behind a hole once the packets
  // that arrived together are processed.
  void sendHeldAcks();
  bool onTunnelThread() const;
  void teardown();

  boost::asio::any_io_executor tunnel_;
  std::vector<IpAddress> local_;
  std::vector<IpAddress> dnsServers_;
  int mtu_;
  std::vector<std::unique_ptr<netif>> interfaces_;
  std::unordered_map<Member*, std::shared_ptr<Member>> members_;
  Sink sink_;
  std::shared_ptr<Pacer> pacer_;
  std::shared_ptr<AckThinner> acks_;
  std::shared_ptr<ReceiveBudget> receiveBudget_;
  std::vector<std::uint8_t> outbound_;
  Timer timer_;
  std::vector<Clock::time_point> timersDue_;
  bool heldAcksScheduled_ = false;
  bool ownsLwip_ = false;
  std::atomic<bool> closed_{false};
  std::atomic<std::thread::id> tunnelThread_{};
};

}  // namespace vorn::netstack
