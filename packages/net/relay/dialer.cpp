#include "relay/dialer.hpp"

#include "base/deadline.hpp"
#include "base/text.hpp"
#include "relay/host_port.hpp"
#include "relay/tunnel.hpp"

#include "netstack/net.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>

#include <idn2.h>

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace vorn::relay {

namespace {

using asio::ip::tcp;
constexpr auto cacheLifetime = std::chrono::seconds(60);
constexpr auto tunnelLookupLimit = std::chrono::seconds(5);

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

// The address a host names literally, brackets around it ignored.
std::optional<IpAddress> literalAddress(std::string_view host) {
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  return IpAddress::parse(host);
}

bool isAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

std::optional<std::string> lookupName(std::string_view host) {
  if (isAscii(host)) return toLowerAscii(host);
  const std::string given(host);
  char* ascii = nullptr;
  if (idn2_lookup_u8(reinterpret_cast<const std::uint8_t*>(given.c_str()), reinterpret_cast<std::uint8_t**>(&ascii),
                     IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL) != IDN2_OK)
    return std::nullopt;
  std::string name = toLowerAscii(ascii);
  idn2_free(ascii);
  return name;
}

Result<std::uint16_t> tcpPort(const std::string& port) {
  auto number = servicePort(port, "tcp");
  if (number) return *number;
  if (number.error() == PortFault::Invalid) return fail("address " + port + ": invalid port");
  return fail("lookup tcp/" + port + ": unknown port");
}

Dialer::Dialer(std::shared_ptr<Tunnel> tunnel, std::chrono::steady_clock::duration directTimeout, HostLookup lookup)
    : tunnel_(std::move(tunnel)), directTimeout_(directTimeout), lookup_(std::move(lookup)) {}

asio::awaitable<Result<AddressList>> Dialer::resolve(Deadline deadline, std::string host) {
  if (auto literal = literalAddress(host)) co_return std::make_shared<const std::vector<IpAddress>>(1, *literal);

  // Equal names share one entry, and the DNS servers are asked for the form
  // they know.
  const auto name = lookupName(host);
  if (!name) co_return fail("lookup " + host + ": no such host");
  std::optional<cached> entry;
  {
    std::lock_guard lock(mu_);
    if (auto it = cache_.find(*name); it != cache_.end()) entry = it->second;
  }
  if (entry && std::chrono::steady_clock::now() - entry->at < cacheLifetime) co_return entry->addrs;

  std::vector<IpAddress> addrs;
  if (tunnel_->HasDNS() && tunnel_->Net()) {
    auto limit = earliest(deadline, std::chrono::steady_clock::now() + tunnelLookupLimit);
    auto answers = co_await tunnel_->Net()->LookupHost(*name, limit);
    if (answers) addrs = std::move(*answers);
  }
  if (addrs.empty()) {
    auto system = co_await systemLookup(deadline, host, *name);
    if (!system) co_return std::unexpected(system.error());
    addrs = std::move(*system);
  }
  auto list = std::make_shared<const std::vector<IpAddress>>(std::move(addrs));
  {
    std::lock_guard lock(mu_);
    cache_[*name] = cached{list, std::chrono::steady_clock::now()};
  }
  co_return list;
}

asio::awaitable<Result<std::vector<IpAddress>>> Dialer::systemLookup(Deadline deadline, std::string host,
                                                                     std::string name) {
  if (std::chrono::steady_clock::now() >= deadline) co_return fail("lookup " + host + ": i/o timeout");
  auto answer = co_await lookupOnWorker(lookup_, std::move(name), deadline);
  if (!answer) co_return fail("lookup " + host + ": i/o timeout");
  if (!*answer) co_return fail("lookup " + host + ": " + answer->error().text);
  co_return std::move(**answer);
}

asio::awaitable<Result<Conn>> Dialer::dialDirect(Deadline deadline, IpAddress address, std::uint16_t port) {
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
  socket.assign(endpoint.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    co_return fail(target + ": " + ec.message());
  }
  socket.set_option(tcp::no_delay(true), ec);
  if (::connect(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0) {
    if (errno != EINPROGRESS) co_return failure(errno);
    pollfd ready{fd, POLLOUT, 0};
    if (::poll(&ready, 1, 0) != 1) {
      auto writable = [&]() -> asio::awaitable<ErrorCode> {
        ErrorCode waited;
        co_await socket.async_wait(tcp::socket::wait_write, asio::redirect_error(asio::use_awaitable, waited));
        co_return waited;
      };
      auto outcome = co_await untilDeadline(writable(), earliest(deadline, std::chrono::steady_clock::now() + directTimeout_));
      if (!outcome) co_return fail(target + ": i/o timeout");
      if (*outcome) co_return fail(target + ": " + outcome->message());
      ready.revents = POLLERR;  // the outcome is read below
    }
    if (ready.revents != POLLOUT) {
      int error = 0;
      socklen_t size = sizeof error;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
      if (error != 0) co_return failure(error);
    }
  }
  co_return makeTcpConn(std::move(socket));
}

asio::awaitable<Result<Conn>> Dialer::DialContext(Deadline deadline, std::string_view, std::string address,
                                                 std::function<void()> onConnected) {
  auto split = splitHostPort(address);
  if (!split) co_return std::unexpected(split.error());
  auto port = tcpPort(split->second);
  if (!port) co_return std::unexpected(port.error());
  auto addrs = co_await resolve(deadline, split->first);
  if (!addrs) co_return std::unexpected(addrs.error());

  Error last{"宛先の IP がありません"};
  for (const auto& resolved : **addrs) {
    IpAddress target = resolved.unmapped();
    // Two statements, not a conditional expression: g++ 12 mishandles a
    // co_await in each arm of one.
    Result<Conn> attempt = fail("no attempt");
    if (tunnel_->InTunnel(resolved) && tunnel_->Net()) {
      attempt = co_await tunnel_->Net()->DialTCP(target, *port, deadline, onConnected);
    } else {
      attempt = co_await dialDirect(deadline, target, *port);
      if (attempt && onConnected) onConnected();
    }
    if (attempt) co_return std::move(*attempt);
    last = attempt.error();
  }
  co_return std::unexpected(last);
}

}  // namespace vorn::relay
