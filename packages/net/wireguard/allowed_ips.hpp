#pragma once
// Cryptokey routing: which peer owns an inner address. Each prefix belongs
// to at most one peer; adding a prefix that another peer holds moves it.
#include "base/ip.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace vorn::wireguard {

struct Peer;

class AllowedIps {
 public:
  void insert(const vorn::Prefix& prefix, Peer* peer);
  void removePeer(const Peer* peer);
  void clear() { entries_.clear(); }
  // The peer of the longest prefix containing the address, or null.
  // `address` is 4 or 16 raw bytes, as found in an IP header.
  Peer* lookup(std::span<const std::uint8_t> address) const;
  // The peer's prefixes in the order they were added.
  std::vector<vorn::Prefix> prefixesOf(const Peer* peer) const;

 private:
  struct Entry {
    bool v4;
    int length;
    std::array<std::uint8_t, 16> bits;  // host bits cleared
    vorn::Prefix prefix;
    Peer* peer;
    std::uint64_t order;
  };
  // Kept longest first so the first match is the best; configurations hold
  // few prefixes, so a scan beats a trie here.
  std::vector<Entry> entries_;
  std::uint64_t nextOrder_ = 0;
};

}  // namespace vorn::wireguard
