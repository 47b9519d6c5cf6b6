"""The Linux sender's own view of a download, read from `ss -ti` in the
peer's namespace while the transfer runs: whether the receiver's window held
it back (rwnd_limited), how much it resent, and the largest window it was
offered. Used by bench/e2e/longpath."""
import re
import subprocess
import threading
from dataclasses import dataclass

PERIOD = 0.2


@dataclass
class SenderView:
    rwnd_limited: float = 0.0  # share of the sender's busy time spent waiting on the receiver's window
    retransmitted: float = 0.0  # share of the bytes sent that were resent
    largest_window: int = 0     # bytes, the largest receive window seen offered
    # Packets; BBR sets it to its estimate of the path as it leaves start-up
    # (0: not set, or not seen).
    ssthresh: int = 0


class SenderWatch:
    """Samples the established connections from `port` in namespace `ns`
    until stop(); the connection of one transfer at a time is expected."""

    def __init__(self, ns, port):
        self.argv = ["ip", "netns", "exec", ns, "ss", "-tinH", "state", "established", f"( sport = :{port} )"]
        self.view = SenderView()
        self.seen = False
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while True:
            self.sample()
            if self.done.wait(PERIOD):
                return

    def sample(self):
        text = subprocess.run(self.argv, capture_output=True, text=True).stdout
        limited = re.search(r"rwnd_limited:\d+ms\(([\d.]+)%\)", text)
        sent = re.search(r"bytes_sent:(\d+)", text)
        resent = re.search(r"bytes_retrans:(\d+)", text)
        window = re.search(r"snd_wnd:(\d+)", text)
        threshold = re.search(r"\bssthresh:(\d+)", text)
        if sent is None:
            return  # not open yet, or gone
        self.seen = True
        self.view.rwnd_limited = float(limited.group(1)) / 100 if limited else 0.0
        self.view.retransmitted = int(resent.group(1)) / max(1, int(sent.group(1))) if resent else 0.0
        if threshold:
            self.view.ssthresh = int(threshold.group(1))
        if window:
            self.view.largest_window = max(self.view.largest_window, int(window.group(1)))

    def stop(self):
        """The last view, or None when no sample found the connection."""
        self.done.set()
        self.thread.join()
        return self.view if self.seen else None
