#!/usr/bin/python3
"""Servers the end-to-end benchmarks talk to, all on one address:
echo (also the target of connection setups and open tunnels), source (sends
the byte count asked for in a first line, then closes) and sink (reads to
end of stream, then answers with the count it received).
Prints {"echo":port,"source":port,"sink":port} once every one listens."""
import json
import socket
import socketserver
import sys
import threading

PIECE = 1 << 20


class Echo(socketserver.BaseRequestHandler):
    def handle(self):
        while data := self.request.recv(65536):
            self.request.sendall(data)


class Source(socketserver.StreamRequestHandler):
    def handle(self):
        left = int(self.rfile.readline())
        block = memoryview(bytes(PIECE))
        while left > 0:
            n = min(left, PIECE)
            self.connection.sendall(block[:n])
            left -= n


class Sink(socketserver.BaseRequestHandler):
    def handle(self):
        buffer = bytearray(PIECE)
        total = 0
        while n := self.request.recv_into(buffer):
            total += n
        self.request.sendall(b"%d\n" % total)


class Server(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True
    # Hundreds of setups arrive back to back; none may wait for a free slot.
    request_queue_size = 1024


def main():
    address = sys.argv[1]
    ports = {}
    for name, handler in (("echo", Echo), ("source", Source), ("sink", Sink)):
        server = Server((address, 0), handler)
        ports[name] = server.server_address[1]
        threading.Thread(target=server.serve_forever, daemon=True).start()
    print(json.dumps(ports), flush=True)
    threading.Event().wait()


main()
