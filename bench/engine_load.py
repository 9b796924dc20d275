#!/usr/bin/env python3
"""Drives one `tarnd serve` inside a lab namespace and measures it.

Starts the engine with its data in a fresh temporary folder, sets the probe
rate limit, adds the targets with one "targets.import" call, waits out a
warm-up, then measures a steady-state window: CPU time of the process (user +
system from /proc), resident memory, probes counted leaving the namespace
(transmit counter of its interface) and the overscheduled rounds that
"status.get" reports, the targets that show an error, and the rounds each
target recorded (in a run shorter than two hours, all held in its ring).
Prints one summary line; the temporary folder and the process are gone when
it returns, also on failure or interrupt.

  engine_load.py --tarnd BIN --netns NS --iface IF --targets FILE
                 [--interval-ms 2500] [--max-pps 100000] [--warmup 30]
                 [--steady 60] [--label TEXT]

Standard library only; the caller builds the lab and owns its addresses.
"""
import argparse
import json
import os
import queue
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

CLK_TCK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # utime and stime are fields 14 and 15 of the line (1-based).
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def rss_bytes(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


def rx_packets(netns, iface):
    out = subprocess.run(
        ["ip", "netns", "exec", netns, "cat", f"/sys/class/net/{iface}/statistics/rx_packets"],
        check=True, capture_output=True, text=True)
    return int(out.stdout)


def hop_arrivals(points):
    """Packets received so far at each "NS:IF" of `points`, summed."""
    return sum(rx_packets(*p.split(":", 1)) for p in points)


def tx_packets(netns, iface):
    out = subprocess.run(
        ["ip", "netns", "exec", netns, "cat", f"/sys/class/net/{iface}/statistics/tx_packets"],
        check=True, capture_output=True, text=True)
    return int(out.stdout)


class Serve:
    """One `tarnd serve` with JSON lines on its standard input and output."""

    def __init__(self, tarnd, netns, data_dir, wrap=()):
        env = dict(os.environ, ROZO_DATA=data_dir)
        self.proc = subprocess.Popen(
            ["ip", "netns", "exec", netns, *wrap, tarnd, "serve"], env=env,
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
            bufsize=1 << 20)
        self.replies = queue.Queue()
        self.next_id = 0
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for raw in self.proc.stdout:
            # Events (one a second and per round) are skipped unparsed: at
            # thousands of targets parsing them would cost this driver more
            # CPU than the engine spends.
            if raw.startswith(b'{"event"'):
                continue
            try:
                msg = json.loads(raw)
            except ValueError:
                continue
            if isinstance(msg, dict) and "id" in msg:
                self.replies.put(msg)
        self.replies.put(None)

    def call(self, method, params=None, timeout=60):
        self.next_id += 1
        req = {"id": self.next_id, "method": method, "params": params or {}}
        self.proc.stdin.write(json.dumps(req).encode() + b"\n")
        self.proc.stdin.flush()
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise RuntimeError(f"{method}: no reply within {timeout} s")
            msg = self.replies.get(timeout=left)
            if msg is None:
                raise RuntimeError(f"{method}: tarnd ended")
            if msg.get("id") == self.next_id:
                if "error" in msg and msg["error"]:
                    raise RuntimeError(f"{method}: {msg['error']}")
                return msg.get("result")

    def stop(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
            except OSError:
                pass
            try:
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class Watch:
    """Sleeps, printing the engine's status every `every` seconds when set."""

    def __init__(self, serve, pid, every):
        self.serve, self.pid, self.every = serve, pid, every
        self.start = time.monotonic()
        self.prev = None

    def sleep(self, secs):
        end = time.monotonic() + secs
        while self.every > 0 and time.monotonic() + self.every <= end:
            time.sleep(self.every)
            self.report()
        time.sleep(max(0.0, end - time.monotonic()))

    def report(self):
        st = self.serve.call("status.get")
        now, cpu = time.monotonic(), cpu_seconds(self.pid)
        cur = (now, cpu, st["sent"], st["coalesced"], st["overscheduled"])
        if self.prev:
            dt = now - self.prev[0]
            print(f"  t {now - self.start:5.0f} s: pps {st['pps']:.0f}, "
                  f"sent {(cur[2] - self.prev[2]) / dt:.0f}/s, "
                  f"coalesced {(cur[3] - self.prev[3]) / dt:.0f}/s, "
                  f"overscheduled +{cur[4] - self.prev[4]}, "
                  f"pending {st['pending']}, inflight {st['inflight']}, "
                  f"CPU {100 * (cpu - self.prev[1]) / dt:.0f} %, "
                  f"RSS {rss_bytes(self.pid) >> 20} MiB", file=sys.stderr, flush=True)
        self.prev = cur


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tarnd", required=True)
    ap.add_argument("--netns", required=True)
    ap.add_argument("--iface", required=True)
    ap.add_argument("--targets", required=True, help="file: one address a line")
    ap.add_argument("--interval-ms", type=int, default=2500)
    ap.add_argument("--max-pps", type=int, default=100000)
    ap.add_argument("--warmup", type=float, default=30)
    ap.add_argument("--steady", type=float, default=60)
    ap.add_argument("--label", default="tarnd serve")
    ap.add_argument("--watch", type=float, default=0,
                    help="every this many seconds, print the engine's status (rates, queue, "
                         "sharing, CPU, RSS) to standard error, to see how it settles")
    ap.add_argument("--wrap", default="",
                    help="a command (split at blanks) to start tarnd under, e.g. a heap profiler; "
                         "the CPU and RSS figures are then those of the wrapper")
    ap.add_argument("--hops", default="",
                    help="comma-separated NS:IF of every hop's interface towards the client: "
                         "their received packets give the mean depth a probe reached")
    a = ap.parse_args()
    hops = [h for h in a.hops.split(",") if h]

    with open(a.targets) as f:
        text = f.read()
    n_targets = sum(1 for line in text.splitlines() if line.strip())

    data_dir = tempfile.mkdtemp(prefix="tarnd-bench-")
    serve = None
    stop = lambda *_: sys.exit(130)
    signal.signal(signal.SIGTERM, stop)
    try:
        serve = Serve(a.tarnd, a.netns, data_dir, a.wrap.split())
        serve.call("settings.set", {"maxPps": a.max_pps})
        pid = serve.proc.pid  # ip netns exec replaces itself with tarnd
        idle_rss = rss_bytes(pid)
        added = serve.call("targets.import",
                           {"text": text, "intervalMs": a.interval_ms}, timeout=120)
        if added["errors"]:
            raise RuntimeError(f"targets.import: {added['errors'][:3]}")
        watch = Watch(serve, pid, a.watch)
        watch.sleep(a.warmup)
        s0 = serve.call("status.get")
        h0 = hop_arrivals(hops)
        c0, p0, t0 = cpu_seconds(pid), tx_packets(a.netns, a.iface), time.monotonic()
        watch.sleep(a.steady)
        c1, p1, t1 = cpu_seconds(pid), tx_packets(a.netns, a.iface), time.monotonic()
        h1 = hop_arrivals(hops)
        s1 = serve.call("status.get")
        rss = rss_bytes(pid)
        load = open("/proc/loadavg").read().split()[0]
        listed = serve.call("targets.list", timeout=120) or []
        failing = [t.get("error", "") for t in listed if t.get("error")]
        # Rounds each target recorded since it was added: in a run shorter
        # than a ring's two hours, all of them are in its ring.
        rounds = [t.get("samples", 0) for t in listed] or [0]
        secs = t1 - t0
        probes = p1 - p0
        cpu = c1 - c0
        depth = f"mean depth {(h1 - h0) / max(probes, 1):.2f} hops, " if hops else ""
        print(f"{a.label}: targets {n_targets} interval {a.interval_ms} ms: "
              f"CPU {100 * cpu / secs:.1f} % of one core, "
              f"{cpu * 1e6 / max(probes, 1):.1f} us CPU/probe, "
              f"{probes / secs:.0f} probes/s, {depth}"
              f"RSS {rss / 1024:.0f} KiB ({rss / 1024 / max(n_targets, 1):.1f} KiB/target; "
              f"{(rss - idle_rss) / 1024 / max(n_targets, 1):.1f} KiB/target above the "
              f"{idle_rss / 1024:.0f} KiB of the engine before its targets), "
              f"overscheduled {s1['overscheduled'] - s0['overscheduled']} in {secs:.0f} s, "
              f"rounds held per target {min(rounds)} to {max(rounds)}, "
              f"load {load}"
              + (f", {len(failing)} targets in error (e.g. {failing[0]!r})" if failing else ""),
              flush=True)
    finally:
        if serve:
            serve.stop()
        shutil.rmtree(data_dir, ignore_errors=True)


if __name__ == "__main__":
    main()
