"""One wrk run and the figures read from its report."""
import re
import subprocess

from bed import note

UNITS = {"us": 1e-3, "ms": 1.0, "s": 1e3, "m": 60e3}


def milliseconds(text):
    number, unit = re.fullmatch(r"([0-9.]+)([a-z]+)", text).groups()
    return float(number) * UNITS[unit]


def wrk(connections, seconds, url, script=None, ns=None, spawn=subprocess.Popen, closing=False):
    """Requests per second, p50 and p99 in ms and the count of requests; None
    when wrk failed or any request did. `spawn` starts the process (a Bed's,
    so that its close ends it). `closing`: the server ends a connection after
    each answer, which wrk counts as read errors."""
    argv = ["ip", "netns", "exec", ns] if ns else []
    argv += ["wrk", "-t", str(min(connections, 4)), "-c", str(connections), "-d", f"{seconds}s", "--latency"]
    if script:
        argv += ["-s", str(script)]
    process = spawn(argv + [url], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    out, err = process.communicate()
    if process.returncode != 0:
        note(f"wrk failed: {err.strip()}")
        return None
    failures = [line.strip() for line in out.splitlines() if "Non-2xx" in line]
    errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    if errors and any(int(count) for i, count in enumerate(errors.groups()) if not (closing and i == 1)):
        failures.append(errors.group(0))
    if failures:
        note("wrk: some requests failed: " + " / ".join(failures))
        return None
    return {
        "rate": float(re.search(r"Requests/sec:\s+([0-9.]+)", out).group(1)),
        "p50": milliseconds(re.search(r"^\s+50%\s+(\S+)", out, re.M).group(1)),
        "p99": milliseconds(re.search(r"^\s+99%\s+(\S+)", out, re.M).group(1)),
        "requests": int(re.search(r"(\d+) requests in", out).group(1)),
    }
