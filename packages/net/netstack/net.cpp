/*
 * Net is a thin handle on a shared Stack. Create opens the stack and wraps it; dials and lookups
 * forward to startDial and lookupHost; Close and the destructor both close the stack.
 */
#include "netstack/net.hpp"

#include "netstack/dial.hpp"
#include "netstack/dns.hpp"
#include "netstack/stack.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vorn::netstack {

// The Private tag keeps construction inside Create while still letting make_shared reach this
// constructor.
Net::Net(Private, std::shared_ptr<Stack> stack) : stack_(std::move(stack)) {}

Result<std::shared_ptr<Net>> Net::Create(asio::any_io_executor tunnelExecutor, std::vector<IpAddress> localAddresses,
                                         std::vector<IpAddress> dnsServers, int mtu) {
  auto stack = Stack::Open(std::move(tunnelExecutor), std::move(localAddresses), std::move(dnsServers), mtu);
  if (!stack) return std::unexpected(stack.error());
  return std::make_shared<Net>(Private{}, std::move(*stack));
}

// Closing here frees lwIP's resources even when Close was never called.
Net::~Net() { stack_->close(); }

std::shared_ptr<PacketInterface> Net::interface() { return stack_; }

asio::awaitable<Result<Conn>> Net::DialTCP(IpAddress address, std::uint16_t port, Deadline deadline,
                                           std::function<void()> onConnected) {
  // The caller's executor is captured so that the dial completes back on it.
  auto caller = co_await asio::this_coro::executor;
  // async_initiate turns startDial's completion handler into an awaitable; the lambda runs during
  // initiation, while its captured locals still exist.
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Result<Conn>)>(
      [&](auto handler) {
        startDial(stack_, std::move(address), port, deadline, caller, std::move(onConnected), std::move(handler));
      },
      asio::use_awaitable);
}

asio::awaitable<Result<std::vector<IpAddress>>> Net::LookupHost(std::string name, Deadline deadline) {
  return lookupHost(stack_, std::move(name), deadline);
}

void Net::Close() { stack_->close(); }

}  // namespace vorn::netstack
