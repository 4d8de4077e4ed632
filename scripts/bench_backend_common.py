"""What the backend's benchmark scripts share: their flags, their figures as Google Benchmark's
JSON, and tolvane-backend run on a free loopback port from a temporary folder.

A script imports this only after `sys.dont_write_bytecode = True`: the harness test runs the
scripts from the checkout, and nothing is compiled into it.
"""
import argparse
import contextlib
import http.client
import json
import os
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import urllib.parse

PASSWORD = "password-1"
WAL_GOAL_MB = 64


class FigureError(Exception):
    pass


# What ends one figure's run as an error of that figure, not of the script.
FAILURES = (FigureError, OSError, subprocess.SubprocessError, ValueError, KeyError)


def parse_args():
    """The flags bench.sh passes on: of Google Benchmark's, --benchmark_filter and
    --benchmark_repetitions are followed and the others passed over."""
    parser = argparse.ArgumentParser(allow_abbrev=False)
    parser.add_argument("--backend", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--benchmark_filter", default="")
    parser.add_argument("--benchmark_repetitions", type=int, default=1)
    args, _ = parser.parse_known_args()
    return args


def selected(name, pattern):
    if not pattern:
        return True
    if pattern.startswith("-"):
        return not re.search(pattern[1:], name)
    return re.search(pattern, name) is not None


def write_results(path, results):
    with open(path, "w") as f:
        json.dump({"benchmarks": results}, f)


def entry(name, value, unit, **fields):
    """One run's figure: `value` in `unit` stands as its time."""
    return {"name": name, "run_name": name, "run_type": "iteration", "iterations": 1, "time_unit": unit,
            "real_time": value, "cpu_time": value, **fields}


def figure(name, seconds_per_item=None, label=None, error=None, **counters):
    """A figure of one item's time and the rate, or the error that ended its run."""
    if error:
        return entry(name, 0, "us", error_occurred=True, error_message=error)
    return entry(name, seconds_per_item * 1e6, "us", items_per_second=1 / seconds_per_item, label=label, **counters)


def log_figure(name, mb, label):
    # What the log holds depends on how busy the machine was, so a miss is said beside the figure
    # rather than failing the run.
    met = "met" if mb < WAL_GOAL_MB else "MISSED"
    return entry(name, mb, "MB", label=f"{label}; goal: under {WAL_GOAL_MB} MB, {met}")


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(len(ordered) * share))]


def resident_mb(pid, fields=("VmRSS:",)):
    """The backend's resident memory in MB, summed over the given lines of its status."""
    total, found = 0, 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(fields):
                total, found = total + int(line.split()[1]), found + 1
    if found != len(fields):
        raise FigureError("the backend's resident memory is unknown")
    return total / 1024


class Backend:
    """tolvane-backend on a free loopback port, its data and log in `folder`."""

    def __init__(self, exe, folder):
        self.exe, self.folder = exe, folder
        self.data = os.path.join(folder, "backend")
        self.log_path = os.path.join(folder, "backend.log")
        keys = json.loads(subprocess.run([exe, "--data-dir", self.data, "--print-keys"], capture_output=True, text=True,
                                         check=True).stdout)
        self.key, self.service_key = keys["publishable_key"], keys["service_key"]
        self.start()

    def start(self):
        """Starts the program on the data folder, on a new port; its log is added to the file's."""
        self.log = open(self.log_path, "ab")
        self.process = subprocess.Popen([self.exe, "--data-dir", self.data, "--port", "0"], stdout=subprocess.PIPE,
                                        stderr=self.log, text=True)
        try:
            ready = json.loads(self.process.stdout.readline() or "{}")
            if not ready.get("ready"):
                raise FigureError("the backend did not start: " + self.log_tail())
        except Exception:
            # Nothing holds a backend that never got going: it is ended here.
            self.stop()
            raise
        self.url = ready["url"]
        parts = urllib.parse.urlsplit(self.url)
        self.host, self.port = parts.hostname, parts.port

    def headers(self, token=None, service=False):
        key = self.service_key if service else self.key
        h = {"apikey": key, "content-type": "application/json"}
        if token or service:
            h["authorization"] = "Bearer " + (token or key)
        return h

    def request(self, method, path, body=None, token=None, expect=(200, 201, 204), prefer=None, service=False,
                source=None):
        """One request on a connection of its own (from the loopback address `source`); its JSON answer."""
        headers = self.headers(token, service)
        if prefer:
            headers["prefer"] = prefer
        conn = http.client.HTTPConnection(self.host, self.port, timeout=60, source_address=(source or "127.0.0.1", 0))
        try:
            conn.request(method, path, body=json.dumps(body) if body is not None else None, headers=headers)
            answer = conn.getresponse()
            status, text = answer.status, answer.read()
        finally:
            conn.close()
        if status not in expect:
            raise FigureError(f"{method} {path.split('?')[0]} answered {status}: {text[:200]!r}")
        return json.loads(text) if text else None

    def sign_up(self, email, source=None):
        """A new account's session."""
        return self.request("POST", "/auth/v1/signup", {"email": email, "password": PASSWORD}, source=source)

    def wal_mb(self):
        path = os.path.join(self.data, "backend.db-wal")
        return os.path.getsize(path) / (1024 * 1024) if os.path.exists(path) else 0.0

    def log_tail(self):
        self.log.flush()
        with open(self.log_path, "rb") as f:
            return f.read()[-2000:].decode(errors="replace")

    def stop(self, grace=10):
        """Ends the backend, killed when it has not ended by itself within `grace` seconds."""
        self.process.terminate()
        try:
            self.process.wait(grace)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.log.close()


@contextlib.contextmanager
def temporary_backend(exe, prefix, grace=10):
    """A Backend in a new temporary folder, stopped (see Backend.stop) and its folder removed at
    the end. A failure that ends the body says what the backend logged last."""
    folder = tempfile.mkdtemp(prefix=prefix)
    backend = None
    try:
        backend = Backend(exe, folder)
        try:
            yield backend
        except FAILURES as e:
            raise FigureError(f"{e}; the backend's log ends: {backend.log_tail()}") from e
    finally:
        if backend:
            backend.stop(grace)
        shutil.rmtree(folder, ignore_errors=True)


class Pipelined:
    """One kept-alive connection that sends several requests before reading their answers."""

    def __init__(self, url, timeout=120, source=None):
        """`source`: the loopback address it comes from (127.0.0.1 when None)."""
        parts = urllib.parse.urlsplit(url)
        self.sock = socket.create_connection((parts.hostname, parts.port), timeout=timeout,
                                             source_address=(source, 0) if source else None)
        self.buffer = b""

    def send(self, method, path, headers, body=b""):
        head = f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {len(body)}\r\n"
        head += "".join(f"{k}: {v}\r\n" for k, v in headers.items()) + "\r\n"
        self.sock.sendall(head.encode() + body)

    def receive(self):
        """The status of the next answer (its body is read past as it comes, never gathered: an
        answer may be tens of MiB)."""
        status, length = self.head()
        while len(self.buffer) < length:
            length -= len(self.buffer)
            self.buffer = b""
            self.more()
        self.buffer = self.buffer[length:]
        return status

    def answer(self):
        """The status and body of the next answer."""
        status, length = self.head()
        while len(self.buffer) < length:
            self.more()
        body, self.buffer = self.buffer[:length], self.buffer[length:]
        return status, body

    def head(self):
        """The next answer's status and body length, its head taken from the buffer."""
        while b"\r\n\r\n" not in self.buffer:
            self.more()
        head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        length = 0
        for line in lines[1:]:
            name, _, value = line.partition(":")
            if name.strip().lower() == "content-length":
                length = int(value)
        return int(lines[0].split()[1]), length

    def more(self):
        piece = self.sock.recv(65536)
        if not piece:
            raise OSError("the backend closed a connection")
        self.buffer += piece

    def close(self):
        self.sock.close()


class PeakWatch:
    """The largest size of the backend's log, and its largest resident memory, while it is
    watched, read every few milliseconds."""

    def __init__(self, backend):
        self.backend, self.largest, self.resident, self.running = backend, 0.0, 0.0, True
        self.thread = threading.Thread(target=self.watch, daemon=True)
        self.thread.start()

    def watch(self):
        while self.running:
            self.look()
            time.sleep(0.005)

    def look(self):
        self.largest = max(self.largest, self.backend.wal_mb())
        if self.backend.process.poll() is None:
            with contextlib.suppress(OSError, FigureError):
                self.resident = max(self.resident, resident_mb(self.backend.process.pid))

    def stop(self):
        """The log's largest size in MB (`resident` holds the memory's)."""
        self.running = False
        self.thread.join()
        self.look()
        return self.largest
