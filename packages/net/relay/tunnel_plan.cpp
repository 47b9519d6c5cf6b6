// The configuration checks in their fixed order, and the engine
// configuration text they build.
#include "relay/tunnel_plan.hpp"

#include "base/base64.hpp"
#include "base/text.hpp"
#include "relay/endpoint.hpp"
#include "relay/host_port.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdint>

namespace vorn::relay {
namespace {

// Used when the configuration gives an MTU or a keepalive below 1.
constexpr int defaultMtu = 1420;
constexpr std::int64_t defaultKeepalive = 25;

// Lowercase hex, high nibble first: the byte 0xA3 gives "a3", and a 32-byte key gives 64
// characters.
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

// Peers are numbered from 1 in the messages.
std::string peerLabel(std::size_t n, std::string_view field) {
  return "相手 " + std::to_string(n) + " の " + std::string(field);
}

}  // namespace

TunnelPlan::~TunnelPlan() { sodium_memzero(engineConfig.data(), engineConfig.size()); }

Result<std::string> decodeKey(std::string_view text, std::string_view label) {
  // Surrounding whitespace is trimmed first; anything that does not decode to exactly 32 bytes is
  // rejected.
  auto bytes = base64::decode(trimSpace(text));
  if (!bytes || bytes->size() != 32) {
    // A decode of the wrong length may still hold key material, so it is wiped too.
    if (bytes) sodium_memzero(bytes->data(), bytes->size());
    return fail(std::string(label) + " が WireGuard の鍵の形ではありません");
  }
  std::string hex = hexOf(*bytes);
  // Only the hex copy survives, and the caller is left to wipe it.
  sodium_memzero(bytes->data(), bytes->size());
  return hex;
}

std::optional<IpAddress> parseAddress(std::string_view entry) {
  std::string_view text = trimSpace(entry);
  if (auto prefix = Prefix::parse(text)) return prefix->address();
  return IpAddress::parse(text);
}

Result<TunnelPlan> planTunnel(const Config& config) {
  // Checks run in a fixed order, peers, private key, addresses, DNS, then each peer in turn, and
  // the first failure is the one reported.
  if (config.Peers.empty()) return fail("相手（[Peer]）がありません");
  auto privateKey = decodeKey(config.PrivateKey, "PrivateKey");
  if (!privateKey) return std::unexpected(privateKey.error());

  // The text starts here rather than after the address checks: only memory
  // is touched either way, and the key is wiped at once (the plan wipes its text).
  TunnelPlan plan;
  // Reserved once, so that growing never leaves a copy of a key behind.
  std::size_t textSize = 100;
  // For two peers with three AllowedIPs each, this reserves 100 + 2 × (300 + 180) = 1060 bytes.
  for (const auto& peer : config.Peers) textSize += 300 + 60 * peer.AllowedIPs.size();
  plan.engineConfig.reserve(textSize);
  plan.engineConfig += "private_key=";
  plan.engineConfig += *privateKey;
  plan.engineConfig += "\n";
  // From here any early return still wipes the key, now in the text, through the plan's
  // destructor.
  sodium_memzero(privateKey->data(), privateKey->size());
  for (const auto& entry : config.Addresses) {
    auto address = parseAddress(entry);
    if (!address) return fail(quoted("Address（", entry, "）を読めません"));
    plan.localAddresses.push_back(*address);
  }
  if (plan.localAddresses.empty()) return fail("Address がありません");
  for (const auto& entry : config.DNS) {
    // Unlike Address, DNS entries must be plain addresses, with no prefix length.
    auto address = IpAddress::parse(trimSpace(entry));
    if (!address) return fail(quoted("DNS（", entry, "）を読めません"));
    plan.dnsServers.push_back(*address);
  }
  // An MTU below 1 gives 1420; one above INT32_MAX is clamped so the cast cannot overflow.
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
    // The engine gets the resolved endpoint; the text as written is kept below for peers named by
    // host.
    plan.engineConfig += "endpoint=" + *endpoint + "\n";
    const std::string_view written = trimSpace(peer.Endpoint);
    // Only a host:port whose host is not a literal address is followed by name; an endpoint that
    // does not split into host and port is not followed.
    if (auto split = splitHostPort(written); split && !IpAddress::parse(split->first))
      plan.namedEndpoints.push_back({*publicKey, std::string(written)});
    // A keepalive below 1 gives 25.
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

}  // namespace vorn::relay
