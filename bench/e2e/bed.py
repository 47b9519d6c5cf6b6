"""The test bed the end-to-end benchmarks share: a peer namespace with
wireguard-go, a client namespace with a second wireguard-go that reaches the
same peer (the Linux baseline), and the relay started as a parent starts it.
Everything is created per run, named after the process id, and removed by
Bed.close()."""
import base64
import fcntl
import http.client
import json
import os
import signal
import subprocess
import sys
import time
from dataclasses import dataclass
from pathlib import Path

WG_PORT = 51820


@dataclass(frozen=True)
class Plan:
    """Addresses of one bed. Only the two veth links show in the root
    namespace; the tunnel addresses live inside the bed's namespaces and the
    relay's own network, so beds differ only in the outer ones."""
    root_outer: str    # root side of the root <-> peer veth (a /30)
    peer_outer: str    # peer side: the relay's WireGuard endpoint
    peer_link: str     # peer side of the peer <-> client veth (a /30): the client's endpoint
    client_outer: str  # client side
    peer_inner: str = "198.19.0.1"
    relay_inner: str = "198.19.0.2"
    client_inner: str = "198.19.0.3"
    tunnel_prefix: str = "198.19.0.0/24"


def note(text):
    print(f"bench: {text}", file=sys.stderr, flush=True)


def sh(*argv, stdin=None):
    done = subprocess.run(argv, input=stdin, capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"{' '.join(argv)}: {done.stderr.strip()}")
    return done.stdout.strip()


def hold_lock(path, program):
    """Exits when another run holds `path`; else keeps it until this process ends."""
    lock = open(path, "w")
    try:
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        sys.exit(f"{program}: another run holds the fixed addresses")
    return lock


class Bed:
    """The namespaces, links and processes of one run; close() removes them."""

    def __init__(self, plan):
        tag = str(os.getpid())
        self.plan = plan
        self.peer_ns, self.client_ns = f"vorn-bench-{tag}-peer", f"vorn-bench-{tag}-client"
        self.peer_if, self.client_if = f"vbp{tag}w", f"vbc{tag}w"
        self.root_link, self.client_link = f"vbp{tag}r", f"vbc{tag}q"
        self.processes = []
        self.namespaces = []
        self.links = []

    def spawn(self, argv, ns=None, **kwargs):
        # ip netns exec replaces itself with the command, so the pid is the command's.
        prefix = ["ip", "netns", "exec", ns] if ns else []
        process = subprocess.Popen(prefix + argv, **kwargs)
        self.processes.append(process)
        return process

    def add_namespace(self, name):
        sh("ip", "netns", "add", name)
        self.namespaces.append(name)
        sh("ip", "netns", "exec", name, "ip", "link", "set", "lo", "up")

    def wireguard(self, ns, ifname, log):
        # -f: the daemonising start dies with the pipe it was started on.
        process = self.spawn(["wireguard-go", "-f", ifname], ns, stdout=log, stderr=subprocess.STDOUT)
        socket_path = Path(f"/var/run/wireguard/{ifname}.sock")
        for _ in range(200):
            if socket_path.exists():
                return process
            time.sleep(0.025)
        raise RuntimeError(f"wireguard-go {ifname} did not come up")

    def close(self):
        for process in self.processes:
            if process.poll() is None:
                process.kill()
        for ns in self.namespaces:
            pids = subprocess.run(["ip", "netns", "pids", ns], capture_output=True, text=True).stdout.split()
            for pid in pids:  # only what we started can live in our namespaces
                try:
                    os.kill(int(pid), signal.SIGKILL)
                except ProcessLookupError:
                    pass
        for process in self.processes:
            process.wait()
        for link in self.links:
            subprocess.run(["ip", "link", "delete", link], capture_output=True)
        for ns in self.namespaces:
            subprocess.run(["ip", "netns", "delete", ns], capture_output=True)
        for ifname in (self.peer_if, self.client_if):
            Path(f"/var/run/wireguard/{ifname}.sock").unlink(missing_ok=True)


TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS  # utime, stime


def memory_kib(pid):
    values = {}
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        key, _, rest = line.partition(":")
        if key in ("VmRSS", "VmHWM"):
            values[key] = int(rest.split()[0])
    return values


def run_client(bed, argv, ns, password, timeout, what):
    """Runs a measuring client that takes the proxy password (or an empty
    line) on stdin and prints one JSON line; None when it failed or has not
    finished within the timeout."""
    process = bed.spawn(argv, ns, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        out, err = process.communicate((password or "") + "\n", timeout=timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
        note(f"{what}: not done after {timeout:.0f} s")
        return None
    if process.returncode != 0:
        lines = err.strip().splitlines()
        note(f"{what} failed: {lines[-1] if lines else 'status ' + str(process.returncode)}")
        return None
    return json.loads(out)


def keypair():
    private = sh("wg", "genkey")
    return private, sh("wg", "pubkey", stdin=private + "\n")


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def build_tunnel(bed, work):
    """Peer namespace with wireguard-go, client namespace with a second
    wireguard-go; sets the relay's key pair on `bed` and returns the peer's
    public key."""
    plan = bed.plan
    log = open(work / "wireguard-go.log", "w")
    peer_key, peer_pub = keypair()
    bed.relay_key, bed.relay_pub = keypair()
    client_key, client_pub = keypair()

    bed.add_namespace(bed.peer_ns)
    bed.add_namespace(bed.client_ns)
    sh("ip", "link", "add", bed.root_link, "type", "veth", "peer", "name", bed.peer_if[:-1] + "p", "netns", bed.peer_ns)
    bed.links.append(bed.root_link)
    sh("ip", "addr", "add", plan.root_outer + "/30", "dev", bed.root_link)
    sh("ip", "link", "set", bed.root_link, "up")
    sh("ip", "link", "add", bed.client_link, "netns", bed.peer_ns, "type", "veth",
       "peer", "name", bed.client_if[:-1] + "c", "netns", bed.client_ns)
    in_peer = lambda *argv, stdin=None: sh("ip", "netns", "exec", bed.peer_ns, *argv, stdin=stdin)
    in_client = lambda *argv, stdin=None: sh("ip", "netns", "exec", bed.client_ns, *argv, stdin=stdin)
    in_peer("ip", "addr", "add", plan.peer_outer + "/30", "dev", bed.peer_if[:-1] + "p")
    in_peer("ip", "link", "set", bed.peer_if[:-1] + "p", "up")
    in_peer("ip", "addr", "add", plan.peer_link + "/30", "dev", bed.client_link)
    in_peer("ip", "link", "set", bed.client_link, "up")
    in_client("ip", "addr", "add", plan.client_outer + "/30", "dev", bed.client_if[:-1] + "c")
    in_client("ip", "link", "set", bed.client_if[:-1] + "c", "up")

    bed.peer_wg = bed.wireguard(bed.peer_ns, bed.peer_if, log)
    in_peer("wg", "set", bed.peer_if, "listen-port", str(WG_PORT), "private-key", "/dev/stdin",
            "peer", bed.relay_pub, "allowed-ips", plan.relay_inner + "/32",
            "peer", client_pub, "allowed-ips", plan.client_inner + "/32", stdin=peer_key + "\n")
    in_peer("ip", "addr", "add", plan.peer_inner + "/24", "dev", bed.peer_if)
    in_peer("ip", "link", "set", bed.peer_if, "up")

    bed.client_wg = bed.wireguard(bed.client_ns, bed.client_if, log)
    in_client("wg", "set", bed.client_if, "private-key", "/dev/stdin", "peer", peer_pub,
              "endpoint", f"{plan.peer_link}:{WG_PORT}", "allowed-ips", plan.tunnel_prefix,
              "persistent-keepalive", "25", stdin=client_key + "\n")
    in_client("ip", "addr", "add", plan.client_inner + "/24", "dev", bed.client_if)
    in_client("ip", "link", "set", bed.client_if, "up")
    return peer_pub


def document(plan, private_key, peer_pub, password):
    return json.dumps({
        "name": "bench", "privateKey": private_key, "addresses": [plan.relay_inner + "/32"],
        "peers": [{"publicKey": peer_pub, "endpoint": f"{plan.peer_outer}:{WG_PORT}",
                   "allowedIPs": [plan.tunnel_prefix], "keepalive": 25}],
        "password": password, "idleSeconds": 900,
    })


def launch(bed, relay, doc, **spawn):
    """Starts the relay as a parent does (`spawn`: more Popen arguments);
    returns the process, the reply and the seconds from the start of the
    process to the reply line."""
    start = time.perf_counter()
    process = bed.spawn([relay], stdin=subprocess.PIPE, stdout=subprocess.PIPE, **spawn)
    process.stdin.write(doc.encode())
    process.stdin.close()
    line = process.stdout.readline()
    elapsed = time.perf_counter() - start
    reply = json.loads(line or b"{}")
    if "port" not in reply:
        raise RuntimeError(f"the relay answered {line!r}")
    return process, reply, elapsed


def credential(password):
    return "Basic " + base64.b64encode(f"vorn:{password}".encode()).decode()


def control(port, password, method, path):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    connection.request(method, path, headers={"Proxy-Authorization": credential(password)})
    response = connection.getresponse()
    body = response.read()
    connection.close()
    return response.status, body


def wait_for_handshake(port, password):
    # On a lossy shape an initiation or its response may be lost, and the next
    # try comes 5 s later: wait out three tries.
    for _ in range(400):
        if json.loads(control(port, password, "GET", "/__vorn-net/status")[1]).get("handshake"):
            return
        time.sleep(0.05)
    raise RuntimeError("no handshake with the peer within 20 s")


def stop(process, port, password):
    try:
        control(port, password, "POST", "/__vorn-net/stop")
    except (OSError, http.client.HTTPException):
        pass  # the process may end before its 204 is out
    try:
        return process.wait(timeout=5)
    except subprocess.TimeoutExpired:
        process.kill()
        return "still running 5 s after stop"


def show(rows):
    """Rows of (figure, ours, baseline, what the baseline is, target, met)."""
    print(f"{'figure':<44}{'vorn-net':>10}{'baseline':>10}{'ratio':>8}  {'target':<10}{'met':<5}baseline is")
    for label, ours, base, what, target, met in rows:
        ratio = f"{ours / base:.2f}x" if base else ""
        base_text = f"{base:.3f}" if base is not None else ""
        verdict = "" if met is None else ("yes" if met else "NO")
        print(f"{label:<44}{ours:>10.3f}{base_text:>10}{ratio:>8}  {target:<10}{verdict:<5}{what}")
