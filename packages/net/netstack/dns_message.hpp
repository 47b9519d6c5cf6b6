#pragma once
// DNS messages for lookups through the tunnel: c-ares builds the queries and
// parses the answers; only the few header bits c-ares leaves to its caller
// (rcode, truncation) are read here.
#include "base/error.hpp"
#include "base/ip.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::netstack {

enum class RecordType : std::uint16_t { a = 1, aaaa = 28 };

// Host names as resolvers accept them: at most 253 characters (a final dot
// aside), labels of 1 to 63 letters, digits, '-' or '_' that neither start
// nor end with '-', and not all digits (that would be an address).
bool isDomainName(std::string_view name);

// A recursive query without EDNS, so a long answer comes back truncated and
// is asked again over TCP.
Result<std::vector<std::uint8_t>> buildQuery(const std::string& name, RecordType type, std::uint16_t id);

struct DnsReply {
  static constexpr int noError = 0;
  static constexpr int nameError = 3;
  int rcode = noError;
  bool truncated = false;
  std::vector<IpAddress> addresses;
};

// Checks that the reply answers query `id`, then reads its records of `type`.
Result<DnsReply> parseReply(std::span<const std::uint8_t> message, RecordType type, std::uint16_t id);

}  // namespace vorn::netstack
