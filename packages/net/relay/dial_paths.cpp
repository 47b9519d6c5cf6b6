/*
 * Supplies the real DialPaths. RealPaths sends tunnel lookups and dials to the tunnel's network,
 * host lookups to `lookup` through lookupOnWorker, and direct dials to a nonblocking socket that
 * it connects itself. realDialPaths is the only way to obtain one. A tunnel dial relies on
 * InTunnel having said yes, which includes the tunnel having a network.
 */
#include "relay/dial_paths.hpp"

#include "base/deadline.hpp"
#include "netstack/net.hpp"
#include "relay/tunnel.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace vorn::relay {

namespace {

using asio::ip::tcp;

// Builds an asio address from the raw bytes. An IPv6 zone is read first as an interface name and
// then as a decimal index: "eth0" gives that interface's index, and "3" gives 3 when no interface
// has that name. A zone that is neither gives scope 0.
asio::ip::address toAsio(const IpAddress& a) {
  if (a.isV4()) return asio::ip::address_v4({a.data()[0], a.data()[1], a.data()[2], a.data()[3]});
  asio::ip::address_v6::bytes_type b;
  std::copy(a.data(), a.data() + 16, b.begin());
  unsigned long scope = 0;
  if (!a.zone().empty()) {
    scope = if_nametoindex(a.zone().c_str());
    if (scope == 0) scope = std::strtoul(a.zone().c_str(), nullptr, 10);
  }
  return asio::ip::address_v6(b, scope);
}

class RealPaths final : public DialPaths {
 public:
  RealPaths(std::shared_ptr<Tunnel> tunnel, HostLookup lookup)
      : tunnel_(std::move(tunnel)), lookup_(std::move(lookup)) {}

  bool InTunnel(const IpAddress& address) const override {
    // An address inside the tunnel's prefixes counts as direct when the tunnel has no network, so
    // DialContext then dials it from the host.
    return tunnel_->InTunnel(address) && tunnel_->Net() != nullptr;
  }

  asio::awaitable<std::vector<IpAddress>> LookupInTunnel(std::string name, Deadline deadline) override {
    // An empty answer, whether from no DNS, no network or a failed lookup, makes Dialer::resolve
    // fall back to the host's resolver.
    if (!tunnel_->HasDNS() || !tunnel_->Net()) co_return std::vector<IpAddress>{};
    auto answers = co_await tunnel_->Net()->LookupHost(std::move(name), deadline);
    if (!answers) co_return std::vector<IpAddress>{};
    co_return std::move(*answers);
  }

  asio::awaitable<std::optional<Result<std::vector<IpAddress>>>> LookupOnHost(std::string name,
                                                                              Deadline deadline) override {
    co_return co_await lookupOnWorker(lookup_, std::move(name), deadline);
  }

  asio::awaitable<Result<Conn>> DialInTunnel(IpAddress address, std::uint16_t port, Deadline deadline,
                                             std::function<void()> onConnected) override {
    // Net() is not checked here; DialContext calls this only for addresses that InTunnel accepted.
    co_return co_await tunnel_->Net()->DialTCP(address, port, deadline, std::move(onConnected));
  }

  asio::awaitable<Result<Conn>> DialDirect(IpAddress address, std::uint16_t port, Deadline deadline) override;

 private:
  std::shared_ptr<Tunnel> tunnel_;
  HostLookup lookup_;
};

asio::awaitable<Result<Conn>> RealPaths::DialDirect(IpAddress address, std::uint16_t port, Deadline deadline) {
  const tcp::endpoint endpoint(toAsio(address), port);
  const std::string target = "dial tcp " + address.toHostString() + ":" + std::to_string(port);
  auto failure = [&](int error) { return fail(target + ": " + ErrorCode(error, asio::error::get_system_category()).message()); };
  // Connected by hand rather than with async_connect: a direct target is
  // most often on this machine, where the connection is established before
  // connect() returns and then needs neither a timer nor a turn of the event
  // loop. Only a connection still in progress waits, within the limit.
  const int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) co_return failure(errno);
  tcp::socket socket(co_await asio::this_coro::executor);
  ErrorCode ec;
  // Until assign succeeds the socket does not own fd, so fd is closed by hand; after that, every
  // early return closes it through the socket's destructor.
  socket.assign(endpoint.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    co_return fail(target + ": " + ec.message());
  }
  socket.set_option(tcp::no_delay(true), ec);
  if (::connect(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0) {
    // Only EINPROGRESS means the connect is still under way; any other errno is final.
    if (errno != EINPROGRESS) co_return failure(errno);
    pollfd ready{fd, POLLOUT, 0};
    // A zero timeout only checks; a result of 1 means the socket already reports an outcome, so no
    // wait is needed.
    if (::poll(&ready, 1, 0) != 1) {
      auto writable = [&]() -> asio::awaitable<ErrorCode> {
        ErrorCode waited;
        co_await socket.async_wait(tcp::socket::wait_write, asio::redirect_error(asio::use_awaitable, waited));
        co_return waited;
      };
      // nullopt means the deadline came first, and it is reported as a timeout.
      auto outcome = co_await untilDeadline(writable(), deadline);
      if (!outcome) co_return fail(ErrorKind::TimedOut, target + ": i/o timeout");
      if (*outcome) co_return fail(target + ": " + outcome->message());
      // Writability alone does not tell whether the connect succeeded, so revents is set to
      // something other than POLLOUT to force the SO_ERROR read.
      ready.revents = POLLERR;  // the outcome is read below
    }
    // Exactly POLLOUT means connected. Any other flags are settled by SO_ERROR, and an error of 0
    // still counts as success.
    if (ready.revents != POLLOUT) {
      int error = 0;
      socklen_t size = sizeof error;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
      if (error != 0) co_return failure(error);
    }
  }
  co_return makeTcpConn(std::move(socket));
}

}  // namespace

std::shared_ptr<DialPaths> realDialPaths(std::shared_ptr<Tunnel> tunnel, HostLookup lookup) {
  return std::make_shared<RealPaths>(std::move(tunnel), std::move(lookup));
}

}  // namespace vorn::relay
