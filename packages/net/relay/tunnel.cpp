#include "relay/tunnel.hpp"

#include "base/base64.hpp"
#include "base/text.hpp"

#include <netdb.h>
#include <sodium.h>

#include <charconv>
#include <cstring>

namespace vorn::relay {
namespace {

constexpr int defaultMtu = 1420;
constexpr std::int64_t defaultKeepalive = 25;

std::string hexOf(const std::vector<unsigned char>& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::string quoted(std::string_view prefix, std::string_view entry, std::string_view suffix) {
  std::string out(prefix);
  out += entry;
  out += suffix;
  return out;
}

std::string peerLabel(std::size_t n, std::string_view field) {
  return "相手 " + std::to_string(n) + " の " + std::string(field);
}

// The port as the system knows it for UDP: a decimal number or a service name.
Result<int> udpPort(const std::string& port) {
  if (!port.empty() && port.find_first_not_of("0123456789") == std::string::npos) {
    if (port.size() > 5) return fail("invalid port " + port);
    int value = 0;
    std::from_chars(port.data(), port.data() + port.size(), value);
    if (value > 65535) return fail("invalid port " + port);
    return value;
  }
  servent result{};
  servent* found = nullptr;
  char buffer[1024];
  if (getservbyname_r(port.c_str(), "udp", &result, buffer, sizeof buffer, &found) != 0 || found == nullptr)
    return fail("unknown port udp/" + port);
  return ntohs(static_cast<std::uint16_t>(found->s_port));
}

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
  if (auto literal = IpAddress::parse(host)) return literal->withoutZone();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  addrinfo* list = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    std::string reason = rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc);
    return fail("lookup " + host + ": " + reason);
  }
  std::optional<IpAddress> first, chosen;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    IpAddress a = addressOf(ai->ai_addr);
    if (!first) first = a;
    if (!chosen && (preferIpv6 ? !a.isV4() : a.isV4())) chosen = a;
  }
  freeaddrinfo(list);
  if (chosen) return *chosen;
  if (first) return *first;
  return fail("lookup " + host + ": no suitable address");
}

}  // namespace

TunnelPlan::~TunnelPlan() { sodium_memzero(engineConfig.data(), engineConfig.size()); }

Result<std::pair<std::string, std::string>> splitHostPort(std::string_view address) {
  const std::string text(address);
  auto problem = [&](const char* why) { return fail("address " + text + ": " + why); };
  // The port follows the last colon; a bracketed host must end right before it.
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return problem("missing port in address");
  std::string_view host;
  // Brackets may appear only around a host that begins the text.
  std::size_t openFrom = 0, closeFrom = 0;
  if (address.front() == '[') {
    const auto close = address.find(']');
    if (close == std::string_view::npos) return problem("missing ']' in address");
    if (close + 1 != colon) {
      // "[::1]:80:90" has a colon after the bracket but not as the last one.
      if (close + 1 < address.size() && address[close + 1] == ':') return problem("too many colons in address");
      return problem("missing port in address");
    }
    host = address.substr(1, close - 1);
    openFrom = 1;
    closeFrom = close + 1;
  } else {
    host = address.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return problem("too many colons in address");
  }
  if (address.substr(openFrom).find('[') != std::string_view::npos) return problem("unexpected '[' in address");
  if (address.substr(closeFrom).find(']') != std::string_view::npos) return problem("unexpected ']' in address");
  return std::pair{std::string(host), std::string(address.substr(colon + 1))};
}

Result<std::string> decodeKey(std::string_view text, std::string_view label) {
  auto bytes = base64::decode(trimSpace(text));
  if (!bytes || bytes->size() != 32) {
    if (bytes) sodium_memzero(bytes->data(), bytes->size());
    return fail(std::string(label) + " が WireGuard の鍵の形ではありません");
  }
  std::string hex = hexOf(*bytes);
  sodium_memzero(bytes->data(), bytes->size());
  return hex;
}

std::optional<IpAddress> parseAddress(std::string_view entry) {
  std::string_view text = trimSpace(entry);
  if (auto prefix = Prefix::parse(text)) return prefix->address();
  return IpAddress::parse(text);
}

Result<std::string> resolveEndpoint(std::string_view endpoint) {
  const std::string written(endpoint);
  std::string_view trimmed = trimSpace(endpoint);
  auto split = splitHostPort(trimmed);
  if (!split || split->first.empty()) return fail("相手の入口（" + written + "）は「名前か IP:ポート」の形です");
  const auto& [host, portText] = *split;
  const std::string cannot = "相手の入口（" + written + "）を引けません";
  auto port = udpPort(portText);
  if (!port) return fail(cannot, port.error());
  auto address = resolveUdpHost(host, trimmed.find('[') != std::string_view::npos);
  if (!address) return fail(cannot, address.error());
  if (address->size() != 4 && address->size() != 16) return fail(cannot);
  if (*port == 0) return fail(cannot);
  return address->unmapped().withoutZone().toHostString() + ":" + std::to_string(*port);
}

Result<TunnelPlan> planTunnel(const Config& config) {
  if (config.Peers.empty()) return fail("相手（[Peer]）がありません");
  auto privateKey = decodeKey(config.PrivateKey, "PrivateKey");
  if (!privateKey) return std::unexpected(privateKey.error());

  // The text starts here rather than after the address checks: only memory
  // is touched either way, and the key is wiped at once (the plan wipes its text).
  TunnelPlan plan;
  // Reserved once, so that growing never leaves a copy of a key behind.
  std::size_t textSize = 100;
  for (const auto& peer : config.Peers) textSize += 300 + 60 * peer.AllowedIPs.size();
  plan.engineConfig.reserve(textSize);
  plan.engineConfig += "private_key=";
  plan.engineConfig += *privateKey;
  plan.engineConfig += "\n";
  sodium_memzero(privateKey->data(), privateKey->size());
  for (const auto& entry : config.Addresses) {
    auto address = parseAddress(entry);
    if (!address) return fail(quoted("Address（", entry, "）を読めません"));
    plan.localAddresses.push_back(*address);
  }
  if (plan.localAddresses.empty()) return fail("Address がありません");
  for (const auto& entry : config.DNS) {
    auto address = IpAddress::parse(trimSpace(entry));
    if (!address) return fail(quoted("DNS（", entry, "）を読めません"));
    plan.dnsServers.push_back(*address);
  }
  plan.mtu = config.MTU >= 1 ? static_cast<int>(std::min<std::int64_t>(config.MTU, INT32_MAX)) : defaultMtu;

  std::size_t n = 0;
  for (const auto& peer : config.Peers) {
    ++n;
    auto publicKey = decodeKey(peer.PublicKey, peerLabel(n, "PublicKey"));
    if (!publicKey) return std::unexpected(publicKey.error());
    plan.engineConfig += "public_key=" + *publicKey + "\n";
    if (!peer.PresharedKey.empty()) {
      auto psk = decodeKey(peer.PresharedKey, peerLabel(n, "PresharedKey"));
      if (!psk) return std::unexpected(psk.error());
      plan.engineConfig += "preshared_key=";
      plan.engineConfig += *psk;
      plan.engineConfig += "\n";
      sodium_memzero(psk->data(), psk->size());
    }
    if (peer.Endpoint.empty()) return fail(peerLabel(n, "Endpoint がありません"));
    auto endpoint = resolveEndpoint(peer.Endpoint);
    if (!endpoint) return std::unexpected(endpoint.error());
    plan.engineConfig += "endpoint=" + *endpoint + "\n";
    const std::string_view written = trimSpace(peer.Endpoint);
    if (auto split = splitHostPort(written); split && !IpAddress::parse(split->first))
      plan.namedEndpoints.push_back({*publicKey, std::string(written)});
    std::int64_t keepalive = peer.Keepalive >= 1 ? peer.Keepalive : defaultKeepalive;
    plan.engineConfig += "persistent_keepalive_interval=" + std::to_string(keepalive) + "\n";
    for (const auto& entry : peer.AllowedIPs) {
      auto prefix = Prefix::parse(trimSpace(entry));
      if (!prefix) return fail(quoted(peerLabel(n, "AllowedIPs（"), entry, "）を読めません"));
      Prefix canonical = prefix->masked();
      plan.allowed.push_back(canonical);
      plan.engineConfig += "allowed_ip=" + canonical.toString() + "\n";
    }
  }
  return plan;
}

bool Tunnel::InTunnel(const IpAddress& address) const {
  IpAddress unmapped = address.unmapped();
  for (const auto& prefix : allowed_)
    if (prefix.contains(unmapped)) return true;
  return false;
}

}  // namespace vorn::relay
