#!/usr/bin/env python3
"""TCP server for the tunnel network's tests, run inside the peer's namespace.

Each connection starts with one command line:
  S <size> <count>   read <size> bytes (a block), send the block <count> times, close.
  U [pause]          (after <pause> seconds, if given) read to end of stream, then send the SHA-256
                     hex digest and the byte count, close.
  H <size> <count> <token>
                     send <count> blocks of <size> bytes (read first, as for S), half-close,
                     then read to end of stream and remember its digest under <token>.
  Q <token>          send the digest remembered under <token> (waiting for it), close.
"""
import hashlib
import socket
import socketserver
import sys
import threading
import time

results = {}
results_changed = threading.Condition()


def read_exact(stream, size):
    data = stream.read(size)
    if len(data) != size:
        raise EOFError
    return data


def digest_to_end(stream):
    hasher = hashlib.sha256()
    total = 0
    while True:
        piece = stream.read1(1 << 18)
        if not piece:
            return hasher.hexdigest(), total
        hasher.update(piece)
        total += len(piece)


class Handler(socketserver.StreamRequestHandler):
    rbufsize = 1 << 18

    def handle(self):
        words = self.rfile.readline().split()
        if not words:
            return
        command = words[0]
        sock = self.connection
        if command in (b"S", b"H"):
            size, count = int(words[1]), int(words[2])
            block = read_exact(self.rfile, size)
            for _ in range(count):
                sock.sendall(block)
            if command == b"H":
                sock.shutdown(socket.SHUT_WR)
                digest, total = digest_to_end(self.rfile)
                with results_changed:
                    results[words[3]] = f"{digest} {total}\n".encode()
                    results_changed.notify_all()
        elif command == b"U":
            if len(words) > 1:
                time.sleep(float(words[1]))
            digest, total = digest_to_end(self.rfile)
            sock.sendall(f"{digest} {total}\n".encode())
        elif command == b"Q":
            with results_changed:
                results_changed.wait_for(lambda: words[1] in results, timeout=30)
                sock.sendall(results.get(words[1], b"missing\n"))


class Server(socketserver.ThreadingTCPServer):
    address_family = socket.AF_INET6
    allow_reuse_address = True
    daemon_threads = True
    request_queue_size = 1024

    def server_bind(self):
        self.socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        super().server_bind()


if __name__ == "__main__":
    Server(("::", int(sys.argv[1])), Handler).serve_forever()
