/*
 * Converts an IpAddress into lwIP's ip_addr_t, keeping the bytes in network order.
 */
#pragma once
// Converting our addresses to lwIP's.
#include "base/ip.hpp"

extern "C" {
#include "lwip/ip_addr.h"
}

#include <cstring>

namespace vorn::netstack {

inline ip_addr_t toLwip(const IpAddress& address) {
  ip_addr_t out{};
  if (address.isV4()) {
    std::uint32_t raw = 0;
    // memcpy keeps the network byte order that lwIP stores in the u32.
    std::memcpy(&raw, address.data(), 4);
    ip_addr_set_ip4_u32_val(out, raw);
  } else {
    IP_SET_TYPE_VAL(out, IPADDR_TYPE_V6);
    std::memcpy(ip_2_ip6(&out)->addr, address.data(), 16);
  }
  return out;
}

}  // namespace vorn::netstack
