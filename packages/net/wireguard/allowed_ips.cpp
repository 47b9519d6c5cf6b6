/*
 * Maps inner addresses to peers with a flat vector kept longest prefix first. insert masks the
 * prefix, drops any entry for the same prefix whatever its peer, and places the new one before the
 * first shorter entry, so lookup's first match of the right family is the longest. Each entry
 * carries an insertion counter that prefixesOf sorts by.
 */
#include "wireguard/allowed_ips.hpp"

#include <algorithm>
#include <cstring>

namespace vorn::wireguard {
namespace {

// Whole bytes are compared first, then the top `rest` bits: for a /20 that is two bytes, then the
// third byte under the mask 0xf0.
bool matches(const std::uint8_t* bits, int length, const std::uint8_t* address) {
  const int whole = length / 8;
  if (std::memcmp(bits, address, static_cast<std::size_t>(whole)) != 0) return false;
  const int rest = length % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  return (address[whole] & mask) == bits[whole];
}

}  // namespace

void AllowedIps::insert(const vorn::Prefix& prefix, Peer* peer) {
  const vorn::Prefix masked = prefix.masked();
  Entry entry{masked.address().isV4(), masked.length(), {}, masked, peer, nextOrder_++};
  std::memcpy(entry.bits.data(), masked.address().data(), masked.address().size());
  auto same = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.prefix == masked; });
  // A prefix added again gets a new order, so prefixesOf lists it last.
  if (same != entries_.end()) entries_.erase(same);
  auto position = std::find_if(entries_.begin(), entries_.end(),
                               [&](const Entry& e) { return e.length < entry.length; });
  entries_.insert(position, std::move(entry));
}

void AllowedIps::removePeer(const Peer* peer) {
  std::erase_if(entries_, [peer](const Entry& e) { return e.peer == peer; });
}

Peer* AllowedIps::lookup(std::span<const std::uint8_t> address) const {
  const bool v4 = address.size() == 4;
  for (const Entry& e : entries_) {
    if (e.v4 == v4 && matches(e.bits.data(), e.length, address.data())) return e.peer;
  }
  return nullptr;
}

std::vector<vorn::Prefix> AllowedIps::prefixesOf(const Peer* peer) const {
  std::vector<const Entry*> owned;
  for (const Entry& e : entries_) {
    if (e.peer == peer) owned.push_back(&e);
  }
  std::sort(owned.begin(), owned.end(), [](const Entry* a, const Entry* b) { return a->order < b->order; });
  std::vector<vorn::Prefix> out;
  for (const Entry* e : owned) out.push_back(e->prefix);
  return out;
}

}  // namespace vorn::wireguard
