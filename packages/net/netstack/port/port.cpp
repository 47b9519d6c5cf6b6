// Randomness and hooks that lwIP's C code calls back into.
#include "isn_key.hpp"

#include "base/counters.hpp"

extern "C" {
#include "arch/vorn_hooks.h"
#include "arch/vorn_port.h"
#include "lwip/netif.h"
}

#include <sodium.h>

#include <array>
#include <chrono>
#include <cstring>

namespace {

// The SipHash key for initial sequence numbers; renewIsnKey overwrites it with fresh random bytes
// from libsodium.
std::array<unsigned char, crypto_shorthash_KEYBYTES> isnKey{};

}  // namespace

namespace vorn::netstack {

void renewIsnKey() { randombytes_buf(isnKey.data(), isnKey.size()); }

}  // namespace vorn::netstack

extern "C" uint32_t vornLwipRandom(void) { return randombytes_random(); }

// Each hook forwards one event to the process's network counters: a bare add() counts one, while
// the walk hooks add the number of buffers or segments visited.
extern "C" void vornLwipCountMemFailed(void) { vorn::counters::net().segmentAllocFailures.add(); }
extern "C" void vornLwipCountOutOfOrder(void) { vorn::counters::net().outOfOrderQueued.add(); }
extern "C" void vornLwipCountOutOfOrderWalked(void) { vorn::counters::net().outOfOrderWalked.add(); }
extern "C" void vornLwipCountOutsideWindow(void) { vorn::counters::net().outsideWindow.add(); }
extern "C" void vornLwipCountChainWalked(uint32_t buffers) { vorn::counters::net().chainWalked.add(buffers); }
extern "C" void vornLwipCountUnackedWalked(uint32_t segments) { vorn::counters::net().unackedWalked.add(segments); }

extern "C" u32_t vornLwipTcpIsn(const ip_addr_t* localIp, u16_t localPort, const ip_addr_t* remoteIp,
                                u16_t remotePort) {
  // F(): SipHash-2-4 (libsodium's short hash) over the connection's identity.
  unsigned char input[2 * 16 + 2 * 2 + 1] = {};
  // Bytes written so far: two IPv4 addresses and the ports fill 12 bytes, two IPv6 addresses and
  // the ports fill 36.
  std::size_t used = 0;
  auto addAddress = [&](const ip_addr_t* address) {
    if (IP_IS_V6(address)) {
      std::memcpy(input + used, ip_2_ip6(address)->addr, 16);
      used += 16;
    } else {
      std::memcpy(input + used, &ip_2_ip4(address)->addr, 4);
      used += 4;
    }
  };
  addAddress(localIp);
  addAddress(remoteIp);
  // Ports go in most significant byte first, so the hashed bytes do not depend on host byte order.
  input[used++] = static_cast<unsigned char>(localPort >> 8);
  input[used++] = static_cast<unsigned char>(localPort);
  input[used++] = static_cast<unsigned char>(remotePort >> 8);
  input[used++] = static_cast<unsigned char>(remotePort);
  unsigned char hash[crypto_shorthash_BYTES];
  crypto_shorthash(hash, input, used, isnKey.data());
  std::uint32_t keyed = 0;
  // Only the first four of the hash's eight bytes are used, read in host byte order.
  std::memcpy(&keyed, hash, sizeof keyed);
  // M: a clock ticking every 4 microseconds, as RFC 6528 asks.
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch());
  // The sum wraps modulo 2^32. For example, 1,000,000 µs gives 250,000 ticks, which are then
  // offset by the keyed hash.
  return static_cast<u32_t>(micros.count() / 4) + keyed;
}

// Both addresses are ignored.
extern "C" struct netif* vornLwipIp6Route(const ip6_addr_t*, const ip6_addr_t*) {
  // IPv6 addresses all live on the default interface (see Stack).
  return netif_default;
}
