/*
 * Builds the side namespace for a peer's slot and wires it to the peer's namespace. Every name,
 * address and the host route come from the slot index, and a veth pair is created with one end in
 * each namespace. Each end is addressed and brought up before the route via the peer's end is
 * added. The same up/down step lists are handed to tests, which run them to cut the path and give
 * it back.
 */
#include "testbed/side_namespace.hpp"

#include <unistd.h>

#include "testbed/peer.hpp"
#include "testbed/slot.hpp"

namespace vorn::testbed {

Result<std::unique_ptr<SideNamespace>> SideNamespace::create(const Peer& peer) {
  const auto& slot = peer.netns().slot();
  const std::string s = std::to_string(slot->index());
  std::unique_ptr<SideNamespace> side(new SideNamespace());
  auto ns = Namespace::create("vtb-" + s + "-side-" + std::to_string(getpid()), slot);
  if (!ns) return std::unexpected(ns.error());
  side->ns_ = std::move(*ns);
  side->link_ = "vtb" + s + "s";
  side->address_ = "198.18." + s + ".130/29";
  side->other_ = "198.18." + s + ".131/29";
  side->gateway_ = "198.18." + s + ".129";
  side->endpoint_ = "198.18." + s + ".2/32";
  const std::string peerEnd = "vtb" + s + "t";
  // Run from the caller's namespace: the pair is created with one end placed in the peer's
  // namespace and the other in this side's.
  auto made = runAll({{"ip", "link", "add", peerEnd, "netns", peer.ns(), "type", "veth", "peer", "name", side->link_,
                       "netns", side->ns()}});
  if (made) made = peer.netns().checkAll({{"ip", "addr", "add", side->gateway_ + "/29", "dev", peerEnd},
                                          {"ip", "link", "set", peerEnd, "up"}});
  if (made) made = side->ns_->checkAll({{"ip", "link", "set", side->link_, "up"}});
  if (made) made = side->ns_->checkAll(side->addressUp());
  // The route comes after addressUp(), because its gateway .129 is only on-link once this side's
  // /29 address is present.
  if (made) made = side->ns_->checkAll(side->routeUp());
  if (!made) return std::unexpected(made.error());
  return side;
}

Steps SideNamespace::addressUp() const { return {{"ip", "addr", "add", address_, "dev", link_}}; }
Steps SideNamespace::addressDown() const { return {{"ip", "addr", "del", address_, "dev", link_}}; }
Steps SideNamespace::routeUp() const { return {{"ip", "route", "add", endpoint_, "via", gateway_}}; }
Steps SideNamespace::routeDown() const { return {{"ip", "route", "del", endpoint_}}; }
Steps SideNamespace::otherAddressUp() const {
  // Reuses routeUp()'s single step, so the host route is added again once the new address makes
  // the gateway reachable.
  return {{"ip", "addr", "add", other_, "dev", link_}, routeUp().front()};
}

}  // namespace vorn::testbed
