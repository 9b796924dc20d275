#!/usr/bin/env python3
"""Measures the local web view of one `tarnd serve` with many targets.

Starts the engine with its data in a fresh temporary folder, adds N loopback
targets (127.0.1.1, 127.0.1.2, ...) tracing every 2.5 s, switches the view on
through "web.login" on a free port and signs in. After a warm-up it reports:
  - first load: the page, its files, the session, "targets.list",
    "diagnose.group" and one 10-minute "timeline.get" per target, in the
    order the page asks for them (median of 5 runs);
  - a 24-hour "timeline.get" of one target over HTTP (median of 20);
  - the engine's CPU time over a window without a page, then with one page
    open (the live stream read, and the target page's "trace.get" at most
    once a second as its target gets samples), as percent of one core.

  web_load.py --tarnd BIN [--targets 100] [--warmup 20] [--window 60]

Standard library only; probes go to loopback only.
"""
import argparse
import http.client
import json
import os
import shutil
import socket
import statistics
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


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Engine:
    def __init__(self, binary, data):
        env = dict(os.environ, ROZO_DATA=data)
        self.p = subprocess.Popen([binary, "serve"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, env=env, text=True)
        self.id = 0
        self.lock = threading.Lock()

    def call(self, method, params=None):
        with self.lock:
            self.id += 1
            self.p.stdin.write(json.dumps({"id": self.id, "method": method, "params": params or {}}) + "\n")
            self.p.stdin.flush()
            while True:
                msg = json.loads(self.p.stdout.readline())
                if msg.get("id") == self.id:
                    if msg.get("error"):
                        raise RuntimeError(f"{method}: {msg['error']}")
                    return msg["result"]

    def drain(self):
        # Events keep coming on the pipe; read them so the engine never waits.
        def run():
            for _ in self.p.stdout:
                pass
        threading.Thread(target=run, daemon=True).start()

    def close(self):
        try:
            self.p.stdin.close()
            self.p.wait(timeout=30)
        except Exception:
            self.p.kill()


class Page:
    def __init__(self, port, code):
        self.port = port
        self.host = f"127.0.0.1:{port}"
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        st, headers, _ = self.req("POST", "/login", json.dumps({"code": code}), origin=True)
        assert st == 200, st
        self.cookie = headers["Set-Cookie"].split(";")[0]
        self.csrf = json.loads(self.req("GET", "/session")[2])["csrf"]

    def req(self, method, path, body=None, origin=False, api=False):
        h = {"Host": self.host}
        if getattr(self, "cookie", None):
            h["Cookie"] = self.cookie
        if origin or api:
            h["Origin"] = f"http://{self.host}"
        if api:
            h["X-CSRF-Token"] = self.csrf
            h["Content-Type"] = "application/json"
        for attempt in (0, 1):
            try:
                self.conn.request(method, path, body=body, headers=h)
                r = self.conn.getresponse()
                return r.status, dict(r.getheaders()), r.read()
            except (ConnectionError, http.client.HTTPException):
                # The server closes a kept-alive connection idle for 30 s.
                self.conn.close()
                self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
                if attempt:
                    raise

    def api(self, method, params=None):
        st, _, body = self.req("POST", f"/api/{method}", json.dumps(params or {}), api=True)
        assert st == 200, (method, st, body[:200])
        return json.loads(body)


def iso(t):
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(t)) + f".{int(t * 1000) % 1000:03d}Z"


def first_load(page):
    start = time.perf_counter()
    for path in ("/", "/app.css", "/app.js", "/favicon.svg", "/session"):
        page.req("GET", path)
    targets = page.api("targets.list")
    now = time.time()
    for t in targets:
        page.api("timeline.get", {"target": t["id"], "from": iso(now - 600), "to": iso(now), "points": 60})
    page.api("diagnose.group", {"summary": "all"})
    return (time.perf_counter() - start) * 1000


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tarnd", required=True)
    ap.add_argument("--targets", type=int, default=100)
    ap.add_argument("--warmup", type=int, default=20)
    ap.add_argument("--window", type=int, default=60)
    a = ap.parse_args()
    tmp = tempfile.mkdtemp(prefix="tarnd-webload-")
    eng = Engine(a.tarnd, os.path.join(tmp, "data"))
    try:
        port = free_port()
        eng.call("settings.set", {"webPort": port})
        lines = "\n".join(f"127.0.1.{i + 1}" for i in range(a.targets))
        eng.call("targets.import", {"text": lines, "intervalMs": 2500})
        ids = [t["id"] for t in eng.call("targets.list")]
        code = eng.call("web.login")["code"]
        eng.drain()
        time.sleep(a.warmup)
        page = Page(port, code)
        loads = [first_load(page) for _ in range(5)]
        now = time.time()
        day = []
        for _ in range(20):
            s = time.perf_counter()
            page.api("timeline.get", {"target": ids[0], "from": iso(now - 86400), "to": iso(now), "points": 240})
            day.append((time.perf_counter() - s) * 1000)

        pid = eng.p.pid
        c0, w0 = cpu_seconds(pid), time.time()
        time.sleep(a.window)
        idle = (cpu_seconds(pid) - c0) / (time.time() - w0) * 100

        # One open page: the live stream, and a target page's trace reads.
        stop = threading.Event()
        updates = [0]

        def stream():
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
            c.request("GET", "/events", headers={"Host": page.host, "Cookie": page.cookie})
            r = c.getresponse()
            last = 0
            while not stop.is_set():
                line = r.fp.readline()
                if not line:
                    break
                if line.startswith(b"data: "):
                    updates[0] += 1
                    u = json.loads(line[6:])
                    if ids[0] in u["samples"] and time.time() - last > 0.9:
                        last = time.time()
                        page.api("trace.get", {"target": ids[0]})
        th = threading.Thread(target=stream, daemon=True)
        th.start()
        time.sleep(2)
        c0, w0, u0 = cpu_seconds(pid), time.time(), updates[0]
        time.sleep(a.window)
        busy = (cpu_seconds(pid) - c0) / (time.time() - w0) * 100
        rate = (updates[0] - u0) / (time.time() - w0)
        stop.set()
        print(f"cores={os.cpu_count()} targets={a.targets} interval=2.5s")
        print(f"first load: median {statistics.median(loads):.1f} ms (runs: {', '.join(f'{x:.1f}' for x in loads)})")
        print(f"24-hour timeline.get over HTTP: median {statistics.median(day):.2f} ms, max {max(day):.2f} ms")
        print(f"engine CPU: {idle:.2f} % of a core without a page, {busy:.2f} % with one page "
              f"(page cost {busy - idle:.2f} %); {rate:.2f} updates/s to the page")
    finally:
        eng.close()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
