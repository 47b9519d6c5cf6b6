#pragma once
// lwIP options for the tunnel network: a core driven by our own event loop,
// IP packets straight to and from the WireGuard engine (no link layer), and
// TCP tuned for bulk transfers over a tunnel with tens of milliseconds of delay.

// No threads, no sequential or socket API: every lwIP call happens on the
// tunnel executor, whose timer also runs lwIP's cyclic timers.
#define NO_SYS 1
#define LWIP_TIMERS 0
#define SYS_LIGHTWEIGHT_PROT 0
#define LWIP_NETCONN 0
#define LWIP_SOCKET 0
#define LWIP_ALTCP 0

// All memory comes from the C heap, so nothing is preallocated, nothing is
// capped by pool sizes, and closing the network hands everything back.
#define MEM_LIBC_MALLOC 1
#define MEMP_MEM_MALLOC 1
#define MEM_ALIGNMENT 8
#define MEMP_NUM_TCP_PCB 1024
#define MEMP_NUM_UDP_PCB 64
#define PBUF_POOL_SIZE 64

// Protocols: IPv4 and IPv6 only, no link layer and nothing automatic.
#define LWIP_IPV4 1
#define LWIP_IPV6 1
#define LWIP_ARP 0
#define LWIP_ETHERNET 0
#define LWIP_DHCP 0
#define LWIP_AUTOIP 0
#define LWIP_IGMP 0
#define LWIP_DNS 0
#define LWIP_RAW 0
#define LWIP_IPV6_AUTOCONFIG 0
#define LWIP_IPV6_MLD 0
#define LWIP_IPV6_DUP_DETECT_ATTEMPTS 0
#define LWIP_IPV6_SEND_ROUTER_SOLICIT 0
#define LWIP_IPV6_DHCP6 0
#define LWIP_ND6_QUEUEING 0
#define LWIP_IPV6_NUM_ADDRESSES 8
#define LWIP_ND6_ALLOW_RA_UPDATES 0
#define LWIP_HAVE_LOOPIF 0
#define LWIP_NETIF_LOOPBACK 0
// Packets never exceed the tunnel MTU in either direction; without
// reassembly no partial datagram can outlive a closed network.
#define IP_REASSEMBLY 0
#define IP_FRAG 0
#define LWIP_IPV6_REASS 0
#define LWIP_IPV6_FRAG 0

// The tunnel authenticates every packet, so inbound checksums are not
// checked; outbound ones are generated (while copying, for TCP).
#define CHECKSUM_GEN_IP 1
#define CHECKSUM_GEN_UDP 1
#define CHECKSUM_GEN_TCP 1
#define CHECKSUM_GEN_ICMP 1
#define CHECKSUM_GEN_ICMP6 1
#define CHECKSUM_CHECK_IP 0
#define CHECKSUM_CHECK_UDP 0
#define CHECKSUM_CHECK_TCP 0
#define CHECKSUM_CHECK_ICMP 0
#define CHECKSUM_CHECK_ICMP6 0
#define LWIP_CHECKSUM_ON_COPY 1

// TCP. TCP_MSS is only the ceiling: each connection derives its MSS from
// the interface MTU (TCP_CALCULATE_EFF_SEND_MSS).
#define LWIP_TCP 1
#define LWIP_UDP 1
#define TCP_MSS 1460
#define TCP_CALCULATE_EFF_SEND_MSS 1
// The least MSS a peer's SYN may set (patches/lwip-tcp-peer-mss.patch): the
// default MSS of RFC 9293, which every IPv4 host can take (576-byte
// datagrams) and every IPv6 link carries. Our interface's MTU is at least
// 576, so the floor never exceeds what it allows. Lower floors (Linux takes
// 48) serve links we do not have, and let a peer make us cut every write
// into segments of a few bytes.
#define TCP_PEER_MSS_MIN 536
#define LWIP_WND_SCALE 1
// The receive window's ceiling: a connection's window starts small and grows
// only as its reader drains it (receive_window.hpp). On a long lossy path
// the sender keeps a round trip of data in flight beyond each hole while it
// repairs it: at 40 ms and 1 % loss an 8 MiB ceiling limited the sender a
// third of the time. The scale is fixed by the SYN, so it is set for the
// ceiling.
#define TCP_RCV_SCALE 9
#define TCP_WND (16 * 1024 * 1024)
#define TCP_SND_BUF (8 * 1024 * 1024)
#define TCP_SND_QUEUELEN ((4 * (TCP_SND_BUF) + (TCP_MSS - 1)) / (TCP_MSS))
// lwIP checks this 16-bit watermark even with scaled windows; we do not use it.
#define TCP_SNDLOWAT (0xffff - 4 * TCP_MSS - 1)
#define MEMP_NUM_TCP_SEG TCP_SND_QUEUELEN
#define TCP_QUEUE_OOSEQ 1
// lwIP 2.1 sends SACK blocks (the peer then resends only what is missing)
// but does not act on those it receives; sack_recovery.cpp does that.
#define LWIP_TCP_SACK_OUT 1
#define LWIP_TCP_MAX_SACK_NUM 8
#define LWIP_TCP_TIMESTAMPS 0
#define TCP_LISTEN_BACKLOG 1
#define LWIP_TCP_KEEPALIVE 1
// TIME_WAIT lasts 2 * TCP_MSL; initial sequence numbers are keyed hashes and
// local ports random, so a shorter wait than the classic 2 minutes is safe.
#define TCP_MSL 15000UL
// lwIP measures round trips and retransmission timeouts in ticks of twice
// this interval; the usual 250 ms would make every lost segment cost a
// second. 25 ms ticks keep recovery proportionate to a tunnel's round trip
// (and bound delayed ACKs to 25 ms).
#define TCP_TMR_INTERVAL 25
// A connection attempt keeps retrying its SYN (with backoff, about three
// minutes in all) so that the caller's deadline, not lwIP, ends it.
#define TCP_SYNMAXRTX 12

#define LWIP_STATS 0
#define LWIP_NETIF_API 0

#include "arch/vorn_port.h"
#define LWIP_RAND() vornLwipRandom()
#define LWIP_HOOK_FILENAME "arch/vorn_hooks.h"
#define LWIP_HOOK_TCP_ISN(localIp, localPort, remoteIp, remotePort) \
  vornLwipTcpIsn(localIp, localPort, remoteIp, remotePort)
#define LWIP_HOOK_IP6_ROUTE(src, dest) vornLwipIp6Route(src, dest)
#define LWIP_HOOK_MEM_FAILED() vornLwipCountMemFailed()
#define LWIP_HOOK_TCP_OOSEQ_QUEUED() vornLwipCountOutOfOrder()
#define LWIP_HOOK_TCP_OOSEQ_WALKED() vornLwipCountOutOfOrderWalked()
#define LWIP_HOOK_TCP_OUTSIDE_WINDOW() vornLwipCountOutsideWindow()
#define LWIP_HOOK_PBUF_CHAIN_WALKED(n) vornLwipCountChainWalked(n)
#define LWIP_HOOK_TCP_UNACKED_WALKED(n) vornLwipCountUnackedWalked(n)
