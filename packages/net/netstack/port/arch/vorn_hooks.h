#pragma once
// lwIP hooks implemented by our port (port.cpp); lwIP includes this file
// where the hooks are called.
#include "lwip/ip_addr.h"
#include "lwip/netif.h"

#ifdef __cplusplus
extern "C" {
#endif

// RFC 6528 initial sequence number: a 4-microsecond clock plus a keyed hash
// of the connection's addresses and ports.
u32_t vornLwipTcpIsn(const ip_addr_t* localIp, u16_t localPort, const ip_addr_t* remoteIp, u16_t remotePort);
// Every IPv6 destination goes to the interface that holds the IPv6 addresses.
struct netif* vornLwipIp6Route(const ip6_addr_t* src, const ip6_addr_t* dest);

#ifdef __cplusplus
}
#endif
