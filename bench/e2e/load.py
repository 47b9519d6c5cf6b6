#!/usr/bin/python3
"""The measuring client of the end-to-end benchmarks. The same code runs
through the relay (--proxy PORT, password on the first line of stdin) and,
as the baseline, straight to the target from a Linux client namespace.

  load.py [--proxy PORT] connect HOST PORT COUNT   setup times, microseconds
  load.py [--proxy PORT] down HOST PORT BYTES      download from a source server
  load.py [--proxy PORT] up HOST PORT BYTES        upload to a sink server
  load.py [--proxy PORT] hold HOST PORT COUNT      open COUNT echo streams, say
                                                   "ready", hold until stdin ends
--pace RATE (before the mode) has the data's sender pace itself to RATE
bytes per second: the source server for a download, this client for an
upload. Prints one JSON line."""
import base64
import json
import socket
import sys
import time

CONFIRMATION = b"HTTP/1.1 200 Connection Established\r\n\r\n"
PIECE = 1 << 20
SO_MAX_PACING_RATE = 47  # Linux; Python's socket module does not name it


def read_exactly(sock, size):
    data = b""
    while len(data) < size:
        more = sock.recv(size - len(data))
        if not more:
            break
        data += more
    return data


def opener(proxy_port):
    if proxy_port is None:
        return lambda host, port: socket.create_connection((host, port))
    token = base64.b64encode(b"vorn:" + sys.stdin.readline().rstrip("\n").encode()).decode()

    def through_proxy(host, port):
        sock = socket.create_connection(("127.0.0.1", proxy_port))
        target = f"{host}:{port}"
        sock.sendall(f"CONNECT {target} HTTP/1.1\r\nHost: {target}\r\n"
                     f"Proxy-Authorization: Basic {token}\r\n\r\n".encode())
        answer = read_exactly(sock, len(CONFIRMATION))
        if answer != CONFIRMATION:
            sock.close()
            raise SystemExit(f"CONNECT {target} answered {answer[:80]!r}")
        return sock

    return through_proxy


def setups(open_stream, host, port, count):
    times = []
    for _ in range(count):
        start = time.perf_counter_ns()
        sock = open_stream(host, port)
        times.append((time.perf_counter_ns() - start) / 1000)
        sock.close()
    return {"us": times}


def download(open_stream, host, port, size, pace):
    sock = open_stream(host, port)
    buffer = bytearray(PIECE)
    start = time.perf_counter()
    sock.sendall(b"%d %d\n" % (size, pace) if pace else b"%d\n" % size)
    got = 0
    while n := sock.recv_into(buffer):
        got += n
    seconds = time.perf_counter() - start
    sock.close()
    if got != size:
        raise SystemExit(f"downloaded {got} of {size} bytes")
    return {"seconds": seconds, "bytes": got}


def upload(open_stream, host, port, size, pace):
    sock = open_stream(host, port)
    if pace:
        sock.setsockopt(socket.SOL_SOCKET, SO_MAX_PACING_RATE, pace)
    block = memoryview(bytes(PIECE))
    start = time.perf_counter()
    left = size
    while left > 0:
        n = min(left, PIECE)
        sock.sendall(block[:n])
        left -= n
    sock.shutdown(socket.SHUT_WR)
    # The sink answers only once it has seen the end of the stream.
    answer = sock.makefile("rb").readline()
    seconds = time.perf_counter() - start
    sock.close()
    if int(answer or 0) != size:
        raise SystemExit(f"the sink received {answer!r}, not {size} bytes")
    return {"seconds": seconds, "bytes": size}


def hold(open_stream, host, port, count):
    streams = []
    for _ in range(count):
        sock = open_stream(host, port)
        sock.sendall(bytes(1024))
        if len(read_exactly(sock, 1024)) != 1024:
            raise SystemExit("an open stream did not echo")
        streams.append(sock)
    print(json.dumps({"ready": len(streams)}), flush=True)
    sys.stdin.read()
    return {"held": len(streams)}


def main():
    args = sys.argv[1:]
    proxy_port = pace = None
    while args[0].startswith("--"):
        if args[0] == "--proxy":
            proxy_port = int(args[1])
        elif args[0] == "--pace":
            pace = int(args[1])
        else:
            raise SystemExit(f"unknown option {args[0]}")
        args = args[2:]
    mode, host, port, amount = args[0], args[1], int(args[2]), int(args[3])
    if mode in ("down", "up"):
        result = {"down": download, "up": upload}[mode](opener(proxy_port), host, port, amount, pace)
    else:
        result = {"connect": setups, "hold": hold}[mode](opener(proxy_port), host, port, amount)
    print(json.dumps(result), flush=True)


main()
