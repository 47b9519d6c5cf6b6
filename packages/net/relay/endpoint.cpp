// A peer's endpoint as the engine takes it: the configured "host:port"
// resolved once by the host's resolver into "address:port".
#include "relay/endpoint.hpp"

#include "base/ip.hpp"
#include "base/text.hpp"
#include "relay/host_port.hpp"

#include <netdb.h>

#include <array>
#include <cstring>
#include <optional>

namespace vorn::relay {
namespace {

// The port of a UDP service, with the resolver's wording of its faults.
Result<int> udpPort(const std::string& port) {
  // Invalid means an all-digit text above 65535; Unknown covers every other text, the empty one
  // included.
  auto number = servicePort(port, "udp");
  if (number) return *number;
  if (number.error() == PortFault::Invalid) return fail("invalid port " + port);
  return fail("unknown port udp/" + port);
}

// Only AF_INET is tested; every other family is read as sockaddr_in6, so callers pass nothing but
// the two families.
IpAddress addressOf(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    std::array<std::uint8_t, 4> b{};
    std::memcpy(b.data(), &in->sin_addr, 4);
    return IpAddress::v4(b);
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
  std::array<std::uint8_t, 16> b{};
  std::memcpy(b.data(), &in6->sin6_addr, 16);
  return IpAddress::v6(b);
}

// The host's resolver for a UDP endpoint; a literal is used as it stands.
Result<IpAddress> resolveUdpHost(const std::string& host, bool preferIpv6) {
  // A literal address never reaches the resolver, and its zone is dropped.
  if (auto literal = IpAddress::parse(host)) return literal->withoutZone();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  addrinfo* list = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    // EAI_SYSTEM leaves its cause in errno; other codes have their own text.
    std::string reason = rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc);
    return fail("lookup " + host + ": " + reason);
  }
  std::optional<IpAddress> first, chosen;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    IpAddress a = addressOf(ai->ai_addr);
    if (!first) first = a;
    // The first address of the preferred family wins: for [v4 A, v6 B], preferIpv6 gives B,
    // otherwise A. Failing that, the first address of either family is used.
    if (!chosen && (preferIpv6 ? !a.isV4() : a.isV4())) chosen = a;
  }
  freeaddrinfo(list);
  if (chosen) return *chosen;
  if (first) return *first;
  return fail("lookup " + host + ": no suitable address");
}

}  // namespace

Result<std::string> resolveEndpoint(std::string_view endpoint) {
  const std::string written(endpoint);
  std::string_view trimmed = trimSpace(endpoint);
  auto split = splitHostPort(trimmed);
  // written keeps the untrimmed text for messages; an empty host, as in ":80", fails here.
  if (!split || split->first.empty()) return fail("相手の入口（" + written + "）は「名前か IP:ポート」の形です");
  const auto& [host, portText] = *split;
  const std::string cannot = "相手の入口（" + written + "）を引けません";
  auto port = udpPort(portText);
  if (!port) return fail(cannot, port.error());
  // For " [::1]:51820", the trimmed text splits into host "::1" and port "51820", and its '['
  // makes IPv6 preferred.
  auto address = resolveUdpHost(host, trimmed.find('[') != std::string_view::npos);
  if (!address) return fail(cannot, address.error());
  if (address->size() != 4 && address->size() != 16) return fail(cannot);
  // "0" parses as a port, yet is refused here.
  if (*port == 0) return fail(cannot);
  return address->unmapped().withoutZone().toHostString() + ":" + std::to_string(*port);
}

}  // namespace vorn::relay
