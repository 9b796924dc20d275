#!/usr/bin/env python3
"""How often a nearly idle engine wakes up, thread by thread.

Starts `tarnd serve` with its data in a fresh temporary folder, imports ten
loopback targets (127.0.0.1 to 127.0.0.10) at 2.5 s with one
"targets.import" call, waits out a warm-up and then counts, over a window,
each thread's voluntary context switches (/proc/<pid>/task/*/status: every
time it went to sleep, so every wake-up after it) and the process's CPU
time. Threads name themselves, so the lines say which part woke. Prints
one line per thread name and a summary line; the process and the folder
are gone when it returns, also on failure or interrupt.

The engine's standard output is a pipe that a thread of this script reads
and discards, as the app reads it (--stdout null hands it /dev/null
instead, which takes every write at once and hides what a pipe costs).

  idle_wakeups.py --tarnd BIN [--warmup 10] [--seconds 30] [--targets 10]
                  [--stdout pipe|null]

Loopback only; runs unprivileged too (ping sockets) where the system
allows them. Standard library only.
"""
import argparse
import collections
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

CLK_TCK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def threads(pid):
    """{tid: (name, voluntary switches, CPU nanoseconds)} of the live threads."""
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                name = f.read().strip()
            # The scheduler's own count of the time on a CPU, in nanoseconds:
            # far finer than the clock ticks of /proc/<pid>/stat, which at
            # this load count a handful per minute.
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                ns = int(f.read().split()[0])
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                for line in f:
                    if line.startswith("voluntary_ctxt_switches"):
                        out[tid] = (name, int(line.split()[1]), ns)
        except OSError:
            continue  # ended meanwhile
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--tarnd", required=True)
    ap.add_argument("--warmup", type=float, default=10)
    ap.add_argument("--seconds", type=float, default=30)
    ap.add_argument("--targets", type=int, default=10, choices=range(1, 255), metavar="1..254")
    ap.add_argument("--stdout", choices=("pipe", "null"), default="pipe")
    args = ap.parse_args()

    data = tempfile.mkdtemp(prefix="idle-wakeups-")
    out = subprocess.PIPE if args.stdout == "pipe" else subprocess.DEVNULL
    proc = subprocess.Popen([args.tarnd, "serve"], env=dict(os.environ, ROZO_DATA=data),
                            stdin=subprocess.PIPE, stdout=out, stderr=subprocess.DEVNULL)
    if proc.stdout is not None:
        def drain():  # until the engine's output ends
            while proc.stdout.read1(65536):
                pass
        threading.Thread(target=drain, daemon=True).start()
    try:
        text = "\n".join(f"127.0.0.{i}" for i in range(1, args.targets + 1))
        call = {"id": 1, "method": "targets.import", "params": {"text": text, "intervalMs": 2500}}
        proc.stdin.write((json.dumps(call) + "\n").encode())
        proc.stdin.flush()
        time.sleep(args.warmup)
        if proc.poll() is not None:
            sys.exit(f"idle_wakeups.py: tarnd ended early (status {proc.returncode})")
        a, c0, t0 = threads(proc.pid), cpu_seconds(proc.pid), time.monotonic()
        time.sleep(args.seconds)
        b, c1, t1 = threads(proc.pid), cpu_seconds(proc.pid), time.monotonic()
        span = t1 - t0
        per_name = collections.Counter()
        cpu_name = collections.Counter()
        count = collections.Counter()
        for tid, (name, v, ns) in b.items():
            _, v0, ns0 = a.get(tid, (name, 0, 0))
            per_name[name] += v - v0
            cpu_name[name] += ns - ns0
            count[name] += 1
        for name, n in sorted(per_name.items(), key=lambda kv: (-kv[1], -cpu_name[kv[0]], kv[0])):
            print(f"  {name:16s} x{count[name]:<2d} {n / span:7.1f} wake-ups/s "
                  f"{1e-6 * cpu_name[name] / span:7.3f} ms CPU/s")
        total = sum(per_name.values())
        # Threads that ended within the window are missing from the per-thread
        # sums; the clock-tick figure of the whole process covers them, coarsely.
        print(f"idle engine, {args.targets} loopback targets at 2.5 s: threads {len(b)}, "
              f"wake-ups {total / span:.1f}/s, CPU {1e-7 * sum(cpu_name.values()) / span:.3f} % "
              f"of a core over {span:.0f} s (clock ticks: {100 * (c1 - c0) / span:.2f} %)")
    finally:
        try:
            proc.stdin.close()
            proc.wait(timeout=20)
        except (OSError, subprocess.TimeoutExpired):
            proc.kill()
            proc.wait()
        shutil.rmtree(data, ignore_errors=True)


if __name__ == "__main__":
    main()
