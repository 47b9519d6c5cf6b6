/*
 * Builds the reference WireGuard peer for one slot. start acquires a slot, creates the peer
 * namespace, joins it to the root namespace with a veth pair from the address plan, and starts and
 * configures wireguard-go. entries_ holds every peer entry the device was given, ours first, so
 * configure can replay them after restartWireguard. addLinuxClient links a client namespace to the
 * peer's namespace by its own /30, adds the client's key as an entry, and starts the client's
 * device aimed at the peer. The destructor tears down the device, the host link and the namespace,
 * then wipes preshared keys.
 */
#include "testbed/peer.hpp"

#include <unistd.h>

#include <cstdio>

#include "testbed/linux_client.hpp"
#include "testbed/slot.hpp"

namespace vorn::testbed {
namespace {

// Client links share 198.18.S.64/26 at a /30 each, and 64 / 4 gives 16 clients. K runs 0..15, and
// the last client's block is .124–.127.
constexpr int maxLinuxClients = 16;

// Lowercase hex without padding, for IPv6 groups. For example, 10 gives "a" and 0x100+3 gives
// "103".
std::string hex(int value) {
  char text[8];
  std::snprintf(text, sizeof text, "%x", value);
  return text;
}

// Joins the items with commas, the form `wg set` takes for allowed-ips. {"a/24","b/64"} gives
// "a/24,b/64", and an empty list gives "".
std::string joined(const std::vector<std::string>& items) {
  std::string text;
  for (const auto& item : items) text += (text.empty() ? "" : ",") + item;
  return text;
}

// Slot 7 gives vtb7, so the interfaces are vtb7r, vtb7p, vtb7w, vtb7q0, vtb7c0 and vtb7x0. These
// stay well under the kernel's 15-character limit on interface names.
std::string prefix(int slot) { return "vtb" + std::to_string(slot); }

}  // namespace

std::string Peer::outerV4(int host) const { return "198.18." + std::to_string(slot_->index()) + "." + std::to_string(host); }
// Slot 12, host 2 gives fd7a:5ee0:c::2, while the IPv4 forms use decimal, giving 198.18.12.2.
std::string Peer::outerV6(int host) const { return "fd7a:5ee0:" + hex(slot_->index()) + "::" + hex(host); }
std::string Peer::innerV4(int host) const { return "198.19." + std::to_string(slot_->index()) + "." + std::to_string(host); }
std::string Peer::innerV6(int host) const { return "fd7a:5ee1:" + hex(slot_->index()) + "::" + hex(host); }
std::string Peer::hostLink() const { return prefix(slot_->index()) + "r"; }

std::string Peer::endpoint() const { return outerV4(2) + ":" + std::to_string(port_); }
std::string Peer::endpointV6() const { return "[" + outerV6(2) + "]:" + std::to_string(port_); }
std::string Peer::hostAddressV4() const { return outerV4(1); }
std::string Peer::hostAddressV6() const { return outerV6(1); }
std::string Peer::peerInnerV4() const { return innerV4(1); }
std::string Peer::ourInnerV4() const { return innerV4(2); }
std::string Peer::peerInnerV6() const { return innerV6(1); }
std::string Peer::ourInnerV6() const { return innerV6(2); }
std::string Peer::innerPrefixV4() const { return innerV4(0) + "/24"; }
std::string Peer::innerPrefixV6() const { return "fd7a:5ee1:" + hex(slot_->index()) + "::/64"; }

Result<std::unique_ptr<Peer>> Peer::start(const KeyPair& ourKeys, PeerOptions options) {
  auto slot = Slot::acquire();
  if (!slot) return std::unexpected(slot.error());
  const std::string names = prefix((*slot)->index());
  // The pid makes the name differ between test processes.
  auto ns = Namespace::create("vtb-" + std::to_string((*slot)->index()) + "-peer-" + std::to_string(getpid()), *slot);
  if (!ns) return std::unexpected(ns.error());
  // The peer gets a fresh key pair on every start.
  std::unique_ptr<Peer> peer(new Peer(*slot, std::move(*ns), generateKeyPair(), std::move(options)));
  // From here on the destructor removes whatever was made.

  const std::string rootLink = peer->hostLink(), peerLink = names + "p";
  // The link is recorded in the slot before it is added, as create does for namespaces.
  peer->slot_->recordLink(rootLink);
  // No duplicate address detection: the addresses are usable at once.
  auto outer = runAll({
      {"ip", "link", "add", rootLink, "type", "veth", "peer", "name", peerLink, "netns", peer->ns()},
      {"ip", "addr", "add", peer->outerV4(1) + "/26", "dev", rootLink},
      {"ip", "-6", "addr", "add", peer->outerV6(1) + "/64", "dev", rootLink, "nodad"},
      {"ip", "link", "set", rootLink, "up"},
  });
  // The namespace side is configured only if every root-side step succeeded. outer carries the
  // first error either way.
  if (outer) {
    outer = peer->ns_->checkAll({
        {"ip", "addr", "add", peer->outerV4(2) + "/26", "dev", peerLink},
        {"ip", "-6", "addr", "add", peer->outerV6(2) + "/64", "dev", peerLink, "nodad"},
        {"ip", "link", "set", peerLink, "up"},
    });
  }
  // Returning here destroys peer, and its destructor deletes the host link and the namespace.
  if (!outer) return std::unexpected(outer.error());

  std::vector<std::string> ours{peer->innerPrefixV4()};
  if (peer->options_.ipv6) ours.push_back(peer->innerPrefixV6());
  // Our entry is allowed the whole inner prefix, so the peer sends all of 198.19.S.0/24 to our
  // key. It has no endpoint until setPeerEndpoint sets one.
  peer->entries_.push_back(PeerEntry{ourKeys.publicBase64, ours, peer->options_.presharedKeyBase64, std::nullopt});

  auto device = WireguardDevice::start(*peer->ns_, names + "w");
  if (!device) return std::unexpected(device.error());
  peer->device_ = std::move(*device);
  // configure applies entries_, so our entry must already be in it.
  if (auto configured = peer->configure(); !configured) return std::unexpected(configured.error());
  return peer;
}

Peer::Peer(std::shared_ptr<Slot> slot, std::unique_ptr<Namespace> ns, KeyPair keys, PeerOptions options)
    : slot_(std::move(slot)), ns_(std::move(ns)), keys_(std::move(keys)), options_(std::move(options)), port_(options_.listenPort) {}

Peer::~Peer() {
  // The device stops before the link and the namespace go away. The wipes come last because the
  // entries may be replayed until then.
  device_.reset();
  // Deleting our end of the veth takes the pair down at once; a namespace is
  // dismantled by the kernel in the background.
  run({"ip", "link", "delete", "dev", hostLink()});
  ns_.reset();
  // A preshared key is held both in our entry and in options_, so both copies are wiped.
  for (auto& entry : entries_)
    if (entry.presharedKeyBase64) wipe(*entry.presharedKeyBase64);
  if (options_.presharedKeyBase64) wipe(*options_.presharedKeyBase64);
}

Result<void> Peer::configure() {
  std::vector<std::string> listen;
  // After the first configure, port_ holds the port read back below. A restart therefore asks
  // wireguard-go for that same port even when listenPort was 0.
  if (port_ != 0) listen = {"listen-port", std::to_string(port_)};
  // The private key goes through standard input, not argv.
  listen.insert(listen.end(), {"private-key", "/dev/stdin"});
  if (auto done = device_->set(listen, keys_.privateBase64); !done) return done;
  auto port = device_->listenPort();
  if (!port) return std::unexpected(port.error());
  port_ = *port;
  // Replays every entry, so the Linux clients and any endpoint from setPeerEndpoint survive a
  // restart.
  for (const auto& entry : entries_)
    if (auto done = applyEntry(entry); !done) return done;

  const std::string& wg = device_->name();
  // The /24 on the device routes the whole inner prefix into the tunnel inside the peer's
  // namespace.
  Steps steps{{"ip", "addr", "add", peerInnerV4() + "/24", "dev", wg}};
  if (options_.ipv6) steps.push_back({"ip", "-6", "addr", "add", peerInnerV6() + "/64", "dev", wg, "nodad"});
  steps.push_back({"ip", "link", "set", wg, "up"});
  return ns_->checkAll(steps);
}

Result<void> Peer::applyEntry(const PeerEntry& entry) const {
  std::vector<std::string> args{"peer", entry.publicBase64, "allowed-ips", joined(entry.allowedIps)};
  if (entry.endpoint) args.insert(args.end(), {"endpoint", *entry.endpoint});
  if (entry.presharedKeyBase64) args.insert(args.end(), {"preshared-key", "/dev/stdin"});
  // With no preshared key, no preshared-key argument is passed and the input is empty.
  return device_->set(args, entry.presharedKeyBase64.value_or(""));
}

Result<std::unique_ptr<Process>> Peer::spawnDnsmasq(const std::vector<DnsRecord>& records) const {
  std::vector<std::string> listen{peerInnerV4()};
  if (options_.ipv6) listen.push_back(peerInnerV6());
  return testbed::spawnDnsmasq(*ns_, listen, records);
}

// entries_.front() is our entry, since start pushes it before any client can be added.
std::int64_t Peer::latestHandshake() const { return device_->latestHandshake(entries_.front().publicBase64); }
WireguardDevice::Transfer Peer::transfer() const { return device_->transfer(entries_.front().publicBase64); }

Result<void> Peer::restartWireguard() {
  if (auto restarted = device_->restart(); !restarted) return restarted;
  return configure();
}

Result<void> Peer::setPeerEndpoint(const std::string& hostPort) {
  // Stored in the entry so that configure applies it again after restartWireguard.
  entries_.front().endpoint = hostPort;
  return applyEntry(entries_.front());
}

Result<std::unique_ptr<LinuxClient>> Peer::addLinuxClient() {
  // clients_ counts clients ever added, not live ones, so a destroyed client does not free its
  // number or its addresses.
  if (clients_ == maxLinuxClients) return fail("no more Linux clients for this peer");
  const int k = clients_++;
  const std::string names = prefix(slot_->index());
  std::unique_ptr<LinuxClient> client(new LinuxClient());
  client->slot_ = slot_;
  client->keys_ = generateKeyPair();
  client->peerPublicBase64_ = keys_.publicBase64;
  // Client K reaches the peer at the peer's end of its /30. For example, K=2 gives
  // 198.18.S.73:port.
  client->peerEndpoint_ = outerV4(64 + 4 * k + 1) + ":" + std::to_string(port_);
  client->innerV4_ = innerV4(10 + k);
  // 0x100+K is written in hex, so K=2 gives fd7a:5ee1:S::102.
  client->innerV6_ = innerV6(0x100 + k);
  auto ns = Namespace::create("vtb-" + std::to_string(slot_->index()) + "-c" + std::to_string(k) + "-" +
                                  std::to_string(getpid()),
                              slot_);
  if (!ns) return std::unexpected(ns.error());
  client->ns_ = std::move(*ns);

  // A /30 per client inside 198.18.S.64/26: .1 the peer's end, .2 the client's.
  const std::string peerEnd = outerV4(64 + 4 * k + 1), clientEnd = outerV4(64 + 4 * k + 2);
  const std::string peerLink = names + "q" + std::to_string(k), clientLink = names + "c" + std::to_string(k);
  // One command creates the pair with each end already placed in its own namespace.
  auto link = runAll({{"ip", "link", "add", peerLink, "netns", ns_->name(), "type", "veth", "peer", "name", clientLink,
                       "netns", client->ns()}});
  if (link) link = ns_->checkAll({{"ip", "addr", "add", peerEnd + "/30", "dev", peerLink}, {"ip", "link", "set", peerLink, "up"}});
  if (link) {
    link = client->ns_->checkAll(
        {{"ip", "addr", "add", clientEnd + "/30", "dev", clientLink}, {"ip", "link", "set", clientLink, "up"}});
  }
  if (!link) return std::unexpected(link.error());

  // The client's entry is allowed only its own /32 (and /128). It has no endpoint, so the client
  // must initiate.
  PeerEntry entry{client->keys_.publicBase64, {client->innerV4_ + "/32"}, std::nullopt, std::nullopt};
  if (options_.ipv6) entry.allowedIps.push_back(client->innerV6_ + "/128");
  if (auto done = applyEntry(entry); !done) return std::unexpected(done.error());
  // The entry is kept only after `wg set` accepted it, so configure replays only entries that were
  // applied.
  entries_.push_back(entry);

  auto device = WireguardDevice::start(*client->ns_, names + "x" + std::to_string(k));
  if (!device) return std::unexpected(device.error());
  client->device_ = std::move(*device);
  // The client sends the peer's whole inner prefix into its tunnel, the same AllowedIPs our side
  // uses.
  std::vector<std::string> routed{innerPrefixV4()};
  if (options_.ipv6) routed.push_back(innerPrefixV6());
  if (auto done = client->device_->set({"private-key", "/dev/stdin", "peer", keys_.publicBase64, "endpoint",
                                        client->peerEndpoint_, "allowed-ips", joined(routed)},
                                       client->keys_.privateBase64);
      !done)
    return std::unexpected(done.error());
  const std::string& wg = client->device_->name();
  Steps steps{{"ip", "addr", "add", client->innerV4_ + "/24", "dev", wg}};
  if (options_.ipv6) steps.push_back({"ip", "-6", "addr", "add", client->innerV6_ + "/64", "dev", wg, "nodad"});
  steps.push_back({"ip", "link", "set", wg, "up"});
  if (auto done = client->ns_->checkAll(steps); !done) return std::unexpected(done.error());
  return client;
}

}  // namespace vorn::testbed
