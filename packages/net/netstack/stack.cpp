#include "netstack/stack.hpp"

#include "base/counters.hpp"
#include "netstack/lwip_address.hpp"
#include "netstack/port/isn_key.hpp"
#include "netstack/tcp_conn.hpp"
#include "netstack/tcp_header.hpp"

extern "C" {
#include "lwip/init.h"
#include "lwip/ip.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"
#include "lwip/timeouts.h"
#include "lwip/udp.h"
}

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <future>

namespace vorn::netstack {
namespace asio = boost::asio;
namespace {

// lwIP lists its TCP timer first among the cyclic timers.
constexpr int tcpTimer = 0;
constexpr auto noTimer = Clock::time_point::max();
// lwIP finds a free local port for each dial by walking every connection it
// keeps, those in TIME_WAIT among them. One is left in TIME_WAIT for 2 MSL
// by each connection our side closed first, so a relay opening connections
// quickly would walk a thousand on every dial. As a system bounds its
// time-wait sockets, the oldest beyond this many are dropped early; a late
// duplicate of such a peer's FIN is then answered with a reset.
constexpr int timeWaitLimit = 64;
// All connections' receive windows together, which bounds what readers that
// stop reading can make the relay buffer.
constexpr std::size_t receiveBudgetBytes = 64 << 20;

// lwIP is one set of globals: at most one network may use it at a time.
std::atomic<bool> lwipInUse{false};

err_t outputV4(struct netif* interface, pbuf* packet, const ip4_addr_t*) {
  static_cast<Stack*>(interface->state)->sendOutbound(packet);
  return ERR_OK;
}

err_t outputV6(struct netif* interface, pbuf* packet, const ip6_addr_t*) {
  static_cast<Stack*>(interface->state)->sendOutbound(packet);
  return ERR_OK;
}

int interfaceMtu = 0;

// Whether lwIP took the packet as an acknowledgement on the connection: it
// came between the connection's addresses, and lwIP's acknowledged point is
// now where the packet put it (a new acknowledgement moves it there, a
// duplicate leaves it there). SACK blocks of any other packet, such as one
// acknowledging what was never sent, describe nothing of this connection.
bool tookAcknowledgement(const tcp_pcb* pcb, std::span<const std::uint8_t> packet, const TcpHeader& tcp) {
  if (tcp.acknowledgement != pcb->lastack) return false;
  if (packet[0] >> 4 == 4) {
    return !IP_IS_V6_VAL(pcb->remote_ip) && std::memcmp(&packet[12], &ip_2_ip4(&pcb->remote_ip)->addr, 4) == 0 &&
           std::memcmp(&packet[16], &ip_2_ip4(&pcb->local_ip)->addr, 4) == 0;
  }
  return IP_IS_V6_VAL(pcb->remote_ip) && std::memcmp(&packet[8], ip_2_ip6(&pcb->remote_ip)->addr, 16) == 0 &&
         std::memcmp(&packet[24], ip_2_ip6(&pcb->local_ip)->addr, 16) == 0;
}

err_t initInterface(struct netif* interface) {
  interface->name[0] = 'w';
  interface->name[1] = 'g';
  interface->output = outputV4;
  interface->output_ip6 = outputV6;
  interface->mtu = static_cast<u16_t>(interfaceMtu);
  interface->flags = 0;
  return ERR_OK;
}

}  // namespace

Stack::Stack(Private, asio::any_io_executor tunnel, std::vector<IpAddress> local, std::vector<IpAddress> dnsServers,
             int mtu)
    : tunnel_(std::move(tunnel)),
      local_(std::move(local)),
      dnsServers_(std::move(dnsServers)),
      mtu_(mtu),
      pacer_(std::make_shared<Pacer>(tunnel_,
                                     [this](std::span<const std::uint8_t> packet) {
                                       if (sink_) sink_(packet);
                                     })),
      acks_(std::make_shared<AckThinner>(
          tunnel_,
          [this](std::span<const std::uint8_t> packet, const TcpHeader& header) { pacer_->submit(packet, header); })),
      receiveBudget_(std::make_shared<ReceiveBudget>(receiveBudgetBytes)),
      timer_(tunnel_) {}

Result<std::shared_ptr<Stack>> Stack::Open(asio::any_io_executor tunnel, std::vector<IpAddress> local,
                                           std::vector<IpAddress> dnsServers, int mtu) {
  if (local.empty()) return fail("the tunnel network needs at least one local address");
  std::size_t v6Count = 0;
  for (auto& address : local) {
    if (!address.valid()) return fail("invalid local address for the tunnel network");
    address = address.unmapped().withoutZone();
    if (address.isV6()) ++v6Count;
  }
  if (v6Count > LWIP_IPV6_NUM_ADDRESSES) {
    return fail("the tunnel network holds at most " + std::to_string(LWIP_IPV6_NUM_ADDRESSES) + " IPv6 addresses");
  }
  for (auto& server : dnsServers) {
    if (!server.valid()) return fail("invalid DNS server address for the tunnel network");
    server = server.unmapped();
  }
  const int minimumMtu = v6Count > 0 ? 1280 : 576;
  if (mtu < minimumMtu || mtu > 65535) {
    return fail("MTU " + std::to_string(mtu) + " is outside " + std::to_string(minimumMtu) + " to 65535");
  }
  if (lwipInUse.exchange(true)) return fail("another tunnel network is still open");
  if (sodium_init() < 0) {
    lwipInUse = false;
    return fail("libsodium could not be initialised");
  }
  auto stack = std::make_shared<Stack>(Private{}, std::move(tunnel), std::move(local), std::move(dnsServers), mtu);
  stack->ownsLwip_ = true;
  if (auto started = stack->start(); !started) {
    stack->teardown();
    return std::unexpected(started.error());
  }
  stack->scheduleTimers();
  return stack;
}

Result<void> Stack::start() {
  renewIsnKey();
  lwip_init();
  interfaceMtu = mtu_;
  std::vector<IpAddress> v4;
  std::vector<IpAddress> v6;
  for (const auto& address : local_) (address.isV4() ? v4 : v6).push_back(address);
  // One interface per IPv4 address (lwIP holds one per interface); the first
  // also carries every IPv6 address and is the default route.
  const std::size_t count = std::max<std::size_t>(v4.size(), 1);
  for (std::size_t i = 0; i < count; ++i) {
    auto interface = std::make_unique<struct netif>();
    ip_addr_t address{};
    if (i < v4.size()) address = toLwip(v4[i]);
    ip4_addr_t any{};
    // A zero netmask puts every IPv4 destination on the interface.
    if (netif_add(interface.get(), ip_2_ip4(&address), &any, &any, this, initInterface, ip_input) == nullptr) {
      return fail("lwIP refused a network interface");
    }
    interfaces_.push_back(std::move(interface));
  }
  struct netif* primary = interfaces_.front().get();
  for (std::size_t i = 0; i < v6.size(); ++i) {
    ip_addr_t address = toLwip(v6[i]);
    netif_ip6_addr_set(primary, static_cast<s8_t>(i), ip_2_ip6(&address));
    netif_ip6_addr_set_state(primary, static_cast<s8_t>(i), IP6_ADDR_PREFERRED);
  }
  netif_set_default(primary);
  for (auto& interface : interfaces_) {
    netif_set_up(interface.get());
    netif_set_link_up(interface.get());
  }
  return {};
}

Stack::~Stack() {
  // Net closes the stack before letting go of it; this only covers a stack
  // whose executor is gone, when nothing else can be touching lwIP.
  teardown();
}

bool Stack::hasFamily(IpAddress::Family family) const {
  return std::ranges::any_of(local_, [&](const IpAddress& a) { return a.family() == family; });
}

void Stack::attach(std::shared_ptr<Member> member) {
  Member* key = member.get();
  members_.emplace(key, std::move(member));
}

void Stack::detach(Member* member) { members_.erase(member); }

void Stack::setOutboundSink(Sink sink) { sink_ = std::move(sink); }

void Stack::deliverInbound(std::span<const std::uint8_t> packet) {
  if (isClosed() || packet.empty() || packet.size() > 0xffff) return;
  const auto tcp = readTcpHeader(packet);
  if (tcp) pacer_->inbound(*tcp);
  pbuf* buffer = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(packet.size()), PBUF_RAM);
  if (buffer == nullptr) {
    counters::net().inboundAllocFailures.add();
    return;
  }
  std::memcpy(buffer->payload, packet.data(), packet.size());
  struct netif* primary = interfaces_.front().get();
  if (primary->input(buffer, primary) != ERR_OK) pbuf_free(buffer);
  if (tcp && tcp->payloadLength > 0 && !heldAcksScheduled_) {
    heldAcksScheduled_ = true;
    asio::post(tunnel_, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->sendHeldAcks();
    });
  }
  if (tcp && tcp->sackCount > 0 && tcp->hasAck) {
    // Local ports of our connections are unique, so the ports name the connection.
    for (tcp_pcb* pcb = tcp_active_pcbs; pcb != nullptr; pcb = pcb->next) {
      if (pcb->local_port == tcp->destinationPort && pcb->remote_port == tcp->sourcePort) {
        if (tookAcknowledgement(pcb, packet, *tcp)) {
          TcpStream::sackArrived(pcb, std::span(tcp->sack).first(tcp->sackCount));
        }
        break;
      }
    }
  }
}

void Stack::sendHeldAcks() {
  heldAcksScheduled_ = false;
  if (isClosed()) return;
  // Behind a hole lwIP acknowledges only every second segment that lengthens
  // the newest SACK block (patches/lwip-tcp-tail-run-delayed-ack.patch); the
  // last of a burst is reported now, not at the next TCP timer tick.
  for (tcp_pcb* pcb = tcp_active_pcbs; pcb != nullptr; pcb = pcb->next) {
    if ((pcb->flags & TF_ACK_DELAY) != 0 && pcb->ooseq != nullptr) tcp_send_empty_ack(pcb);
  }
}

void Stack::sendOutbound(pbuf* packet) {
  if (!sink_) return;
  std::span<const std::uint8_t> bytes;
  if (packet->next == nullptr) {
    bytes = {static_cast<const std::uint8_t*>(packet->payload), packet->len};
  } else {
    outbound_.resize(packet->tot_len);
    pbuf_copy_partial(packet, outbound_.data(), packet->tot_len, 0);
    bytes = outbound_;
  }
  if (auto tcp = readTcpHeader(bytes)) {
    acks_->submit(bytes, *tcp);
  } else {
    pacer_->submit(bytes, std::nullopt);
  }
}

void Stack::scheduleTimers() {
  const auto now = Clock::now();
  for (int i = 0; i < lwip_num_cyclic_timers; ++i) {
    timersDue_.push_back(now + std::chrono::milliseconds(lwip_cyclic_timers[i].interval_ms));
  }
  asio::post(tunnel_, [weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      self->tunnelThread_ = std::this_thread::get_id();
      self->runTimers();
    }
  });
}

void Stack::runTimers() {
  if (isClosed()) return;
  // lwIP's cyclic timers (TCP every few ticks, neighbour discovery every
  // second) run from one asio timer that ticks at the shortest interval.
  auto now = Clock::now();
  for (int i = 0; i < lwip_num_cyclic_timers; ++i) {
    if (timersDue_[i] <= now) {
      lwip_cyclic_timers[i].handler();
      timersDue_[i] = now + std::chrono::milliseconds(lwip_cyclic_timers[i].interval_ms);
      if (i == tcpTimer) {
        for (tcp_pcb* pcb = tcp_active_pcbs; pcb != nullptr; pcb = pcb->next) TcpStream::timerRan(pcb, now);
      }
    }
  }
  // Without connections the TCP timer has nothing to do: an idle relay
  // then wakes once a second instead of forty times.
  if (tcp_active_pcbs == nullptr && tcp_tw_pcbs == nullptr) timersDue_[tcpTimer] = noTimer;
  armTimer();
}

void Stack::wakeTcpTimer() {
  if (isClosed() || timersDue_[tcpTimer] != noTimer) return;
  timersDue_[tcpTimer] = Clock::now() + std::chrono::milliseconds(TCP_TMR_INTERVAL);
  armTimer();
}

void Stack::limitTimeWait() {
  // lwIP adds a connection at the head of its list: the oldest are last.
  tcp_pcb* kept = tcp_tw_pcbs;
  for (int i = 1; kept != nullptr && i < timeWaitLimit; ++i) kept = kept->next;
  while (kept != nullptr && kept->next != nullptr) tcp_abort(kept->next);
}

void Stack::armTimer() {
  timer_.expires_at(*std::ranges::min_element(timersDue_));
  timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& error) {
    if (error) return;
    if (auto self = weak.lock()) self->runTimers();
  });
}

bool Stack::onTunnelThread() const {
  if (const auto* io = tunnel_.target<asio::io_context::executor_type>()) return io->running_in_this_thread();
  return tunnelThread_.load() == std::this_thread::get_id();
}

void Stack::close() {
  if (isClosed()) return;
  const auto* io = tunnel_.target<asio::io_context::executor_type>();
  if (onTunnelThread() || (io != nullptr && io->context().stopped())) {
    teardown();
    return;
  }
  std::promise<void> done;
  asio::post(tunnel_, [self = shared_from_this(), &done] {
    self->teardown();
    done.set_value();
  });
  done.get_future().wait();
}

void Stack::teardown() {
  if (closed_.exchange(true, std::memory_order_acq_rel)) return;
  timer_.cancel();
  acks_->close();
  pacer_->close();
  // Members free their own lwIP resources and fail what is pending.
  auto members = std::move(members_);
  members_.clear();
  for (auto& [key, member] : members) member->networkClosed();
  members.clear();
  // What lwIP still owns: connections we closed that are finishing, and
  // TIME_WAIT. Aborting frees them (live ones send a reset first).
  while (tcp_active_pcbs != nullptr) tcp_abort(tcp_active_pcbs);
  while (tcp_bound_pcbs != nullptr) tcp_abort(tcp_bound_pcbs);
  while (tcp_tw_pcbs != nullptr) tcp_abort(tcp_tw_pcbs);
  while (tcp_listen_pcbs.listen_pcbs != nullptr) tcp_close(reinterpret_cast<tcp_pcb*>(tcp_listen_pcbs.listen_pcbs));
  while (udp_pcbs != nullptr) udp_remove(udp_pcbs);
  for (auto& interface : interfaces_) netif_remove(interface.get());
  interfaces_.clear();
  sink_ = nullptr;
  outbound_ = {};
  if (ownsLwip_) lwipInUse = false;
}

}  // namespace vorn::netstack
