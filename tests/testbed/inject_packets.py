#!/usr/bin/env python3
"""Writes malformed IP packets and hostile TCP segments into a WireGuard
interface, as a host behind the peer would send them: the peer encrypts each
to the side under test. Run inside the peer's namespace:

    inject_packets.py IFACE OUR_V4 PEER_V4 PEER_PORT OUR_V6 PEER_V6 ROUNDS

It first watches the interface for a segment of the connection from OUR_V4
to PEER_V4:PEER_PORT, so that the segments aimed into that connection carry
its ports and sequence numbers, then sends every shape ROUNDS times,
learning the sequence numbers afresh each round. Prints the number sent.
"""
import socket
import struct
import sys
import time

ETH_P_ALL, ETH_P_IP, ETH_P_IPV6 = 0x0003, 0x0800, 0x86DD
ACK, SYN, FIN, RST, PSH = 0x10, 0x02, 0x01, 0x04, 0x08


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def ipv4(src, dst, body, proto=6, total=None, ihl=5, options=b"", frag=0, version=4):
    length = 4 * ihl + len(body) if total is None else total
    header = struct.pack("!BBHHHBBH4s4s", version << 4 | ihl, 0, length & 0xFFFF, 0x1234, frag, 64, proto, 0,
                         socket.inet_aton(src), socket.inet_aton(dst)) + options
    header = header[:10] + struct.pack("!H", checksum(header[:20])) + header[12:]
    return header + body


def ipv6(src, dst, body, nxt=6, payload_length=None):
    length = len(body) if payload_length is None else payload_length
    return struct.pack("!IHBB16s16s", 6 << 28, length & 0xFFFF, nxt, 64, socket.inet_pton(socket.AF_INET6, src),
                       socket.inet_pton(socket.AF_INET6, dst)) + body


def tcp(sport, dport, seq, ack, flags, window=0xFFFF, options=b"", payload=b"", offset=None):
    words = (20 + len(options) + 3) // 4 if offset is None else offset
    options = options.ljust(max(0, 4 * words - 20), b"\0")[: max(0, 4 * words - 20)]
    return struct.pack("!HHIIBBHHH", sport, dport, seq & 0xFFFFFFFF, ack & 0xFFFFFFFF, (words & 15) << 4, flags,
                       window, 0, 0) + options + payload


def sack(blocks):
    body = b"".join(struct.pack("!II", s & 0xFFFFFFFF, e & 0xFFFFFFFF) for s, e in blocks)
    return b"\1\1" + bytes([5, 2 + len(body)]) + body


class Flow:
    """The connection as the last segment seen from our side showed it."""

    def __init__(self, sniffer, our_ip, peer_ip, peer_port):
        self.sniffer, self.our_ip, self.peer_ip, self.peer_port = sniffer, our_ip, peer_ip, peer_port
        self.our_port = self.our_next = self.peer_next = None

    def learn(self, seconds=10):
        end = time.time() + seconds
        while time.time() < end:
            try:
                packet = self.sniffer.recv(65535)
            except socket.timeout:
                continue
            if len(packet) < 40 or packet[0] >> 4 != 4 or packet[9] != 6:
                continue
            ihl = (packet[0] & 15) * 4
            src, dst = socket.inet_ntoa(packet[12:16]), socket.inet_ntoa(packet[16:20])
            sport, dport, seq, ack = struct.unpack("!HHII", packet[ihl:ihl + 12])
            if src != self.our_ip or dst != self.peer_ip or dport != self.peer_port:
                continue
            payload = len(packet) - ihl - (packet[ihl + 12] >> 4) * 4
            self.our_port, self.our_next, self.peer_next = sport, seq + payload, ack
            return True
        return False


def shapes(flow, our_v6, peer_v6):
    """Every hostile packet of one round, from the peer's side."""
    a, s = flow.our_next, flow.peer_next
    ours, peer = flow.our_ip, flow.peer_ip

    def seg(*args, **kwargs):
        return ipv4(peer, ours, tcp(flow.peer_port, flow.our_port, *args, **kwargs))

    # A segment of ours, as an ICMP error quotes it.
    quote = ipv4(ours, peer, tcp(flow.our_port, flow.peer_port, a, s, ACK))
    out = [
        # Acknowledgements with odd SACK blocks.
        seg(s, a - 5000, ACK, options=sack([(a + 1000, a + 9000)])),
        seg(s, a - 5000, ACK, options=sack([(a - 90000, a - 80000), (a + 5000, a + 1000)])),
        seg(s, a - 5000, ACK, options=sack([(0, 0xFFFFFFFF), (a, a), (a + 0x80000000, a + 0x7FFFFFFF)])),
        seg(s, a, ACK, options=sack([(a - 3000, a - 2000)] * 4)),
        # Options out of place and malformed.
        seg(s, a, ACK, options=b"\2\4\0\1"),
        seg(s, a, ACK, options=b"\2\4\0\x40\3\3\16\1"),
        seg(s, a, ACK, options=b"\1\1\1\1\1\1\1\5"),
        seg(s, a, ACK, options=b"\1\1\1\1\1\1\1\2"),
        seg(s, a, ACK, options=b"\x08\0\0\0"),
        seg(s, a, ACK, options=b"\x1e\xff\1\1"),
        seg(s, a, ACK, options=b"\5\1\1\1"),
        # Windows.
        seg(s, a, ACK, window=0),
        seg(s, a, ACK, window=1),
        seg(s, a, ACK, window=0xFFFF),
        # Acknowledgements of what was never sent, or long ago.
        seg(s, a + 10_000_000, ACK),
        seg(s, a - 10_000_000, ACK),
        # Data out of window, before it, and SYN and FIN out of place.
        seg(s + 0x40000000, a, ACK | PSH, payload=b"x" * 500),
        seg(s - 3000, a, ACK | PSH, payload=b"y" * 1000),
        seg(s + 9000, a, ACK | FIN, payload=b"z" * 100),
        seg(s + 0x40000000, a, ACK | FIN),
        seg(s + 7, 0, SYN, options=b"\2\4\0\x10"),
        seg(s - 1, a, SYN | ACK, options=b"\2\4\0\x10\4\2\1\1"),
        seg(s + 0x10000000, a, RST | ACK),
        seg(s, 0, PSH, payload=b"w" * 300),
        # TCP headers that lie about their size.
        ipv4(peer, ours, tcp(flow.peer_port, flow.our_port, s, a, ACK, offset=15)),
        ipv4(peer, ours, tcp(flow.peer_port, flow.our_port, s, a, ACK, offset=2)),
        ipv4(peer, ours, tcp(flow.peer_port, flow.our_port, s, a, ACK)[:13]),
        # IP headers that lie.
        ipv4(peer, ours, tcp(flow.peer_port, flow.our_port, s, a, ACK), total=2000),
        ipv4(peer, ours, tcp(flow.peer_port, flow.our_port, s, a, ACK), total=10),
        ipv4(peer, ours, tcp(flow.peer_port, flow.our_port, s, a, ACK), ihl=15, options=b"\x44" * 40),
        ipv4(peer, ours, tcp(flow.peer_port, flow.our_port, s, a, ACK), ihl=3),
        ipv4(peer, ours, tcp(flow.peer_port, flow.our_port, s, a, ACK), frag=0x2000),
        ipv4(peer, ours, tcp(flow.peer_port, flow.our_port, s, a, ACK), frag=0x0010),
        ipv4(peer, ours, b"\0" * 8, proto=17),
        ipv4(peer, ours, b"\x08\0\0\0\0\0\0\0", proto=1),
        # ICMP errors about the connection: a tiny MTU, unreachable, truncated quotes.
        ipv4(peer, ours, struct.pack("!BBHHH", 3, 4, 0, 0, 68) + quote[:28], proto=1),
        ipv4(peer, ours, struct.pack("!BBHI", 3, 3, 0, 0) + quote[:8], proto=1),
        ipv4(peer, ours, struct.pack("!BBHI", 3, 1, 0, 0), proto=1),
        ipv4(peer, ours, struct.pack("!BBHI", 11, 0, 0, 0) + b"\x4f" + b"\0" * 10, proto=1),
    ]
    if our_v6 and peer_v6:
        out += [
            ipv6(peer_v6, our_v6, b"\x80\0\0\0\0\1\0\1" + b"p" * 56, nxt=58),
            ipv6(peer_v6, our_v6, struct.pack("!BBHI", 2, 0, 0, 68) + b"\x60" + b"\0" * 47, nxt=58),
            ipv6(peer_v6, our_v6, struct.pack("!BBHI", 137, 0, 0, 0) + b"\0" * 32 + b"\2\0", nxt=58),
            ipv6(peer_v6, our_v6, struct.pack("!BBHI", 134, 0, 0, 0) + b"\0" * 8 + b"\3\0", nxt=58),
            ipv6(peer_v6, our_v6, struct.pack("!BBHI", 135, 0, 0, 0) + b"\0" * 16 + b"\1\xff", nxt=58),
            ipv6(peer_v6, our_v6, b"\x06\xff" + b"\0" * 6, nxt=0),
            ipv6(peer_v6, our_v6, b"\x3b\0\1\4\0\0\0\0", nxt=60),
            ipv6(peer_v6, our_v6, b"\x06\0\0\1\0\0\0\0" + b"\0" * 20, nxt=44),
            ipv6(peer_v6, our_v6, tcp(1, 2, 0, 0, SYN), payload_length=9000),
            ipv6(peer_v6, our_v6, tcp(1, 2, 0, 0, ACK, offset=15)),
        ]
    return out


def main():
    iface, our_v4, peer_v4, peer_port, our_v6, peer_v6, rounds = sys.argv[1:8]
    sniffer = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(ETH_P_ALL))
    sniffer.bind((iface, 0))
    sniffer.settimeout(0.2)
    writer = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM)
    flow = Flow(sniffer, our_v4, peer_v4, int(peer_port))
    sent = 0
    for _ in range(int(rounds)):
        if not flow.learn():
            print("no segment of the connection seen", file=sys.stderr)
            return 1
        for packet in shapes(flow, our_v6, peer_v6):
            protocol = ETH_P_IPV6 if packet[0] >> 4 == 6 else ETH_P_IP
            writer.sendto(packet, (iface, protocol))
            sent += 1
    print(sent)
    return 0


if __name__ == "__main__":
    sys.exit(main())
