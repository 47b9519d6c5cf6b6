#!/usr/bin/python3
"""Servers the end-to-end benchmarks talk to, all on one address:
echo (also the target of connection setups and open tunnels), source (sends
the byte count asked for in a first line, paced to the rate that may follow
it, then closes) and sink (reads to
end of stream, then answers with the count it received).
Prints {"echo":port,"source":port,"sink":port} once every one listens."""
import asyncio
import json
import queue
import socket
import socketserver
import sys
import threading

PIECE = 1 << 20
SO_MAX_PACING_RATE = 47  # Linux; Python's socket module does not name it


async def echo(reader, writer):
    while data := await reader.read(65536):
        writer.write(data)
        await writer.drain()
    writer.close()


def serve_echo(address, ready):
    """The echo server runs on an event loop: connection setups are timed
    back to back, and a thread started per connection would compete with
    the relay for the processor while they are."""
    async def main():
        server = await asyncio.start_server(echo, address, 0, backlog=1024)
        ready.put(server.sockets[0].getsockname()[1])
        await server.serve_forever()
    asyncio.run(main())


class Source(socketserver.StreamRequestHandler):
    def handle(self):
        fields = self.rfile.readline().split()
        left = int(fields[0])
        if len(fields) > 1:
            self.connection.setsockopt(socket.SOL_SOCKET, SO_MAX_PACING_RATE, int(fields[1]))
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
    ready = queue.Queue()
    threading.Thread(target=serve_echo, args=(address, ready), daemon=True).start()
    ports["echo"] = ready.get()
    for name, handler in (("source", Source), ("sink", Sink)):
        server = Server((address, 0), handler)
        ports[name] = server.server_address[1]
        threading.Thread(target=server.serve_forever, daemon=True).start()
    print(json.dumps(ports), flush=True)
    threading.Event().wait()


main()
