/*
 * Resolves host names and dials TCP connections for the split dialler. resolve() takes a literal
 * address as it stands. Otherwise it normalises the name with lookupName and serves a cache entry
 * younger than a minute. Failing that, it asks the tunnel's DNS for at most five seconds, falls
 * back to the host's resolver, and caches the answer. DialContext splits "host:port", reads the
 * port, resolves, and tries each address in order through the tunnel or directly. It returns the
 * first connection or the last error. mu_ is held only for map access.
 */
#include "relay/dialer.hpp"

#include "base/deadline.hpp"
#include "base/text.hpp"
#include "relay/host_port.hpp"

#include <idn2.h>

#include <algorithm>

namespace vorn::relay {

namespace {

constexpr auto cacheLifetime = std::chrono::seconds(60);
// The fewest entries at which expired ones are looked for.
constexpr std::size_t firstDrop = 256;
// Bounds the tunnel DNS alone, so a silent tunnel server still leaves the rest of the caller's
// deadline for the host resolver.
constexpr auto tunnelLookupLimit = std::chrono::seconds(5);

// The address a host names literally, brackets around it ignored.
std::optional<IpAddress> literalAddress(std::string_view host) {
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  // For example, "[::1]" parses as ::1; brackets at either end are stripped however many there
  // are.
  return IpAddress::parse(host);
}

bool isAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

std::optional<std::string> lookupName(std::string_view host) {
  // A pure ASCII name skips IDNA and is only lowercased, so "Example.COM" gives "example.com".
  if (isAscii(host)) return toLowerAscii(host);
  const std::string given(host);
  char* ascii = nullptr;
  // A non-ASCII name goes through IDNA with NFC normalisation and nontransitional processing. Any
  // failure makes the name invalid, which resolve reports as no such host.
  if (idn2_lookup_u8(reinterpret_cast<const std::uint8_t*>(given.c_str()), reinterpret_cast<std::uint8_t**>(&ascii),
                     IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL) != IDN2_OK)
    return std::nullopt;
  std::string name = toLowerAscii(ascii);
  // The libidn2 buffer is freed with idn2_free once it has been copied into `name`.
  idn2_free(ascii);
  return name;
}

Result<std::uint16_t> tcpPort(const std::string& port) {
  auto number = servicePort(port, "tcp");
  if (number) return *number;
  // servicePort tells a malformed port from a well-formed name the system does not know, and each
  // gets its own message.
  if (number.error() == PortFault::Invalid) return fail("address " + port + ": invalid port");
  return fail("lookup tcp/" + port + ": unknown port");
}

Dialer::Dialer(std::shared_ptr<Tunnel> tunnel, std::chrono::steady_clock::duration directTimeout, HostLookup lookup)
    : Dialer(realDialPaths(std::move(tunnel), std::move(lookup)), directTimeout) {}

Dialer::Dialer(std::shared_ptr<DialPaths> paths, std::chrono::steady_clock::duration directTimeout,
               const TimeSource& time)
    : paths_(std::move(paths)), directTimeout_(directTimeout), time_(time), dropAt_(firstDrop) {}

std::size_t Dialer::CachedNames() {
  std::lock_guard lock(mu_);
  return cache_.size();
}

void Dialer::dropExpired() {
  // Checked on every insert but scanning only at the threshold. With dropAt_ at 256, a cache of
  // 256 entries triggers a scan. 300 survivors then set the next threshold at 600, while 100
  // survivors keep it at 256.
  if (cache_.size() < dropAt_) return;
  const auto now = time_.now();
  std::erase_if(cache_, [&](const auto& entry) { return now - entry.second.at >= cacheLifetime; });
  dropAt_ = std::max(firstDrop, 2 * cache_.size());
}

asio::awaitable<Result<AddressList>> Dialer::resolve(Deadline deadline, std::string host) {
  // A literal address bypasses the cache and every lookup.
  if (auto literal = literalAddress(host)) co_return std::make_shared<const std::vector<IpAddress>>(1, *literal);

  // Equal names share one entry, and the DNS servers are asked for the form
  // they know.
  const auto name = lookupName(host);
  if (!name) co_return fail(ErrorKind::NoSuchHost, "lookup " + host + ": no such host");
  std::optional<cached> entry;
  {
    std::lock_guard lock(mu_);
    // The entry is copied out under the lock and its age is judged afterwards, so the lock covers
    // only the map.
    if (auto it = cache_.find(*name); it != cache_.end()) entry = it->second;
  }
  // An expired entry stays in the map until the fresh answer below overwrites it.
  if (entry && time_.now() - entry->at < cacheLifetime) co_return entry->addrs;

  std::vector<IpAddress> addrs = co_await paths_->LookupInTunnel(*name, earliest(deadline, now() + tunnelLookupLimit));
  // Falling back only on an empty answer means the tunnel DNS wins whenever it knows the name. A
  // failed host lookup returns without caching anything.
  if (addrs.empty()) {
    auto system = co_await systemLookup(deadline, host, *name);
    if (!system) co_return std::unexpected(system.error());
    addrs = std::move(*system);
  }
  auto list = std::make_shared<const std::vector<IpAddress>>(std::move(addrs));
  {
    std::lock_guard lock(mu_);
    dropExpired();
    cache_[*name] = cached{list, time_.now()};
  }
  co_return list;
}

asio::awaitable<Result<std::vector<IpAddress>>> Dialer::systemLookup(Deadline deadline, std::string host,
                                                                     std::string name) {
  // A deadline that has already passed fails at once, without starting a host lookup.
  if (now() >= deadline) co_return fail(ErrorKind::TimedOut, "lookup " + host + ": i/o timeout");
  auto answer = co_await paths_->LookupOnHost(std::move(name), deadline);
  if (!answer) co_return fail(ErrorKind::TimedOut, "lookup " + host + ": i/o timeout");
  if (!*answer) co_return fail("lookup " + host + ": " + answer->error().text);
  co_return std::move(**answer);
}

asio::awaitable<Result<Conn>> Dialer::DialContext(Deadline deadline, std::string_view, std::string address,
                                                 std::function<void()> onConnected) {
  auto split = splitHostPort(address);
  if (!split) co_return std::unexpected(split.error());
  auto port = tcpPort(split->second);
  if (!port) co_return std::unexpected(port.error());
  auto addrs = co_await resolve(deadline, split->first);
  if (!addrs) co_return std::unexpected(addrs.error());

  // This initial error survives only when the resolved list is empty.
  Error last{"宛先の IP がありません"};
  for (const auto& resolved : **addrs) {
    // InTunnel judges the address as resolved; the dial itself goes to its unmapped form.
    IpAddress target = resolved.unmapped();
    // Two statements, not a conditional expression: g++ 12 mishandles a
    // co_await in each arm of one.
    Result<Conn> attempt = fail("no attempt");
    if (paths_->InTunnel(resolved)) {
      attempt = co_await paths_->DialInTunnel(target, *port, deadline, onConnected);
    } else {
      // Each direct attempt gets at most directTimeout_, so one unreachable address leaves time
      // for the next. DialDirect takes no callback, so onConnected runs here after a success.
      attempt = co_await paths_->DialDirect(target, *port, earliest(deadline, now() + directTimeout_));
      if (attempt && onConnected) onConnected();
    }
    // The first success ends the loop. Each failure replaces `last`, so the caller sees the final
    // address's error.
    if (attempt) co_return std::move(*attempt);
    last = attempt.error();
  }
  co_return std::unexpected(last);
}

}  // namespace vorn::relay
