#!/usr/bin/env python3
"""The local backend's resident memory while twenty clients upload 49 MiB each with only the
publishable key (it ships in the app), for scripts/bench.sh. Each upload is refused on its head;
the figure is the time until all twenty are answered, with the backend's resident memory before
and at its highest meanwhile (goal: under 150 MB). An answer other than 403 is an error.
  bench_backend_uploads.py --backend EXE --out FILE [google-benchmark flags]
Of the flags, --benchmark_filter and --benchmark_repetitions are followed.
"""
import select
import socket
import sys
import threading
import time

sys.dont_write_bytecode = True
from bench_backend_common import (FAILURES, FigureError, figure, parse_args, resident_mb, selected,  # noqa: E402
                                  temporary_backend, write_results)

NAME = "Backend/AnonymousUploads20x49MiB"
UPLOADS = 20
BODY = 49 * 1024 * 1024
BLOCK = b"x" * (256 * 1024)


def upload(port, key, number, statuses):
    with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
        s.sendall((f"POST /storage/v1/object/tree-photos/someone/{number}.jpg HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                   f"Content-Type: image/jpeg\r\napikey: {key}\r\nContent-Length: {BODY}\r\n\r\n").encode())
        s.setblocking(False)
        sent, received = 0, b""
        deadline = time.monotonic() + 60
        while b"\r\n\r\n" not in received and time.monotonic() < deadline:
            readable, writable, _ = select.select([s], [s] if sent < BODY else [], [], 1)
            if readable:
                chunk = s.recv(65536)
                if not chunk:
                    break
                received += chunk
            elif writable:
                try:
                    sent += s.send(BLOCK[:min(len(BLOCK), BODY - sent)])
                except (BlockingIOError, ConnectionError):
                    pass
        statuses[number] = int(received.split(b" ", 2)[1]) if received.startswith(b"HTTP/1.1 ") else 0


def run(exe):
    with temporary_backend(exe, "tolvane-uploads-") as backend:
        pid = backend.process.pid
        before = peak = resident_mb(pid)
        statuses = [None] * UPLOADS
        threads = [threading.Thread(target=upload, args=(backend.port, backend.key, n, statuses)) for n in range(UPLOADS)]
        started = time.monotonic()
        for t in threads:
            t.start()
        while any(t.is_alive() for t in threads):
            peak = max(peak, resident_mb(pid))
            time.sleep(0.01)
        took = time.monotonic() - started
        for t in threads:
            t.join()
        wrong = [s for s in statuses if s != 403]
        if wrong:
            raise FigureError(f"uploads answered {wrong} instead of 403")
        entry = figure(NAME, took / UPLOADS, label=f"each refused on its head; peak resident {peak:.0f} MB, goal under 150 MB",
                       rss_before_mb=round(before, 1), rss_after_mb=round(peak, 1))
        # The time is one upload's share of the run; a rate of refusals says nothing more.
        entry.pop("items_per_second")
        return entry


def main():
    args = parse_args()
    results = []
    if selected(NAME, args.benchmark_filter):
        for _ in range(args.benchmark_repetitions):
            try:
                results.append(run(args.backend))
            except FAILURES as e:
                results.append(figure(NAME, error=str(e)))
    write_results(args.out, results)


if __name__ == "__main__":
    main()
