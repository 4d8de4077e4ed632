#!/usr/bin/env python3
"""The local backend under load, beside PostgreSQL under the same load, for scripts/bench.sh.

A running tolvane-backend holds ROWS rows of a synced table, shared out among eight users; wrk keeps
64 connections (eight of each user) busy for SECONDS with key lookups (GET one of the user's rows by
id through the REST interface with its token), then with nine lookups to one update. pgbench -S runs the same number of clients against
a throw-away PostgreSQL 15 cluster holding 100,000 rows. Every answer that is not 2xx, and every
socket error, is an error of its figure, and so is the backend's private memory (what no file backs)
growing by more than a tenth over a run.

Beside sixteen connections of one user that keep the writer busy with the heaviest writes it takes
(each as many rows as a write may hold, the last one refused so that the rest is undone, eight
under way per connection) and two that repeat 8 MiB of empty rows, a second user signs in and
writes one row, in turn, for SECONDS: the p99 of each (goals: sign-in 0.5 s, write 1 s).

The largest size of the backend's write-ahead log during the load figures, and during 60 s (the
load's seconds when shorter) of REST reads that each run to their time budget (four, begun one after another, so that one always
holds its snapshot) while four users rewrite a row of a mebibyte each, with whether each met its
goal (under 64 MB, whatever was written). Then one user's LIKE filter over one long row of project_files (LIKE_KIB KiB of "a",
the pattern "%" then LIKE_LETTERS "a" then "b"), beside SQLite's own LIKE over the same row: a
matcher that tries each place of the row again for every place of the pattern takes the text's
length times the pattern's.

The figures are written as Google Benchmark's JSON (one request's or transaction's time, the rate,
p50 and p99), so that bench.sh reports them with the others.
  bench_backend_load.py --backend EXE --out FILE [google-benchmark flags]
Of the flags, --benchmark_filter and --benchmark_repetitions are followed.
TOLVANE_BENCH_LOAD_SECONDS and TOLVANE_BENCH_LOAD_ROWS shorten a run (the test build's harness
test runs every benchmark once, quickly).
"""
import json
import os
import pwd
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

sys.dont_write_bytecode = True
from bench_backend_common import (FAILURES, PASSWORD, FigureError, PeakWatch, Pipelined, entry, figure,  # noqa: E402
                                  log_figure, parse_args, percentile, resident_mb, selected, temporary_backend,
                                  write_results)

CONNECTIONS = 64
THREADS = 8
TABLE = "orchard_plant_groups"
PG_BIN = "/usr/lib/postgresql/15/bin"

LOOKUP = "Backend/KeyLookups64Connections/tolvane"
PEER = "Backend/KeyLookups64Connections/peer:pgbench"
MIX = "Backend/ReadWrite90To10With64Connections"
VICTIM_SIGN_IN = "Backend/VictimSignInBeside16SlowWriteConnections"
VICTIM_WRITE = "Backend/VictimWriteBeside16SlowWriteConnections"
VICTIM_GOALS_MS = {VICTIM_SIGN_IN: 500, VICTIM_WRITE: 1000}
WAL = "Backend/WriteAheadLogLargestDuringLoad"
WAL_READER = "Backend/WriteAheadLogLargestBesideBudgetLongReads"
LIKE = "Backend/LikeOverALongRow/tolvane"
LIKE_PEER = "Backend/LikeOverALongRow/peer:sqlite"

# wrk's side: each thread picks rows at random (seeded by its number, so threads differ), counts
# the answers that are not 2xx, and the main thread prints one JSON line at the end.
WRK_SCRIPT = r"""
local rows, writeShare = %(rows)d, %(write_share)f
-- Each thread's connections are one user's, who reads and writes only its own share of the rows:
-- the backend takes each user's requests in turn and bounds how many one user has waiting.
local tokens = {%(tokens)s}
local threads, counter = {}, 0
function setup(thread)
  counter = counter + 1
  thread:set("number", counter)
  thread:set("token", tokens[(counter - 1) %% #tokens + 1])
  thread:set("user", (counter - 1) %% #tokens)
  table.insert(threads, thread)
end
function init(args)
  failed = 0
  math.randomseed(number * 7919)
  headers = {["apikey"] = "%(key)s", ["authorization"] = "Bearer " .. token, ["content-type"] = "application/json"}
  share = math.floor(rows / #tokens)
  first = user * share
end
function request()
  local id = "row-" .. (first + math.random(0, share - 1))
  if math.random() < writeShare then
    return wrk.format("PATCH", "/rest/v1/%(table)s?id=eq." .. id, headers,
                      '{"title":"changed ' .. math.random(1, 1000000) .. '"}')
  end
  return wrk.format("GET", "/rest/v1/%(table)s?select=*&id=eq." .. id, headers)
end
function response(status, headers, body)
  if status < 200 or status > 299 then failed = failed + 1 end
end
function done(summary, latency, requests)
  local failed = 0
  for _, t in ipairs(threads) do failed = failed + t:get("failed") end
  local e = summary.errors
  io.write(string.format('{"requests":%%d,"duration_us":%%d,"p50_us":%%d,"p90_us":%%d,"p99_us":%%d,"p999_us":%%d,"max_us":%%d,'
    .. '"non2xx":%%d,"socket_errors":%%d}\n',
    summary.requests, summary.duration, latency:percentile(50), latency:percentile(90), latency:percentile(99),
    latency:percentile(99.9), latency.max, failed, e.connect + e.read + e.write + e.timeout))
end
"""


def private_mb(pid):
    """Memory no file backs: a leak or an unbounded cache shows here. The database file's mapped
    pages are left out, since they are bounded by the file and grow as the load reads more of it."""
    return resident_mb(pid, ("RssAnon:", "RssShmem:"))


def seed(backend, rows):
    """THREADS users, each holding its share of the rows (ids "row-N" in order); their tokens."""
    tokens = []
    share = rows // THREADS
    for user in range(THREADS):
        tokens.append(backend.sign_up(f"load{user}@example.com")["access_token"])
        batch = 1000
        for first in range(user * share, (user + 1) * share, batch):
            backend.request("POST", "/rest/v1/" + TABLE,
                            [{"id": f"row-{n}", "name": f"Group {n}", "title": f"Title {n}", "notes": "n" * 120}
                             for n in range(first, min((user + 1) * share, first + batch))], token=tokens[-1],
                            expect=(201,))
    return tokens


def run_wrk(backend, tokens, rows, seconds, write_share, warm_up=False):
    script = os.path.join(backend.folder, "load.lua")
    with open(script, "w") as f:
        f.write(WRK_SCRIPT % {"rows": rows, "write_share": write_share, "key": backend.key,
                              "tokens": ", ".join(f'"{t}"' for t in tokens),
                              "table": TABLE})
    before, private_before = resident_mb(backend.process.pid), private_mb(backend.process.pid)
    run = subprocess.run(["wrk", f"-t{THREADS}", f"-c{CONNECTIONS}", f"-d{seconds}s", "--timeout", "10s", "-s", script,
                          backend.url], capture_output=True, text=True, timeout=seconds + 60)
    if backend.process.poll() is not None:
        raise FigureError("the backend ended during the run: " + backend.log_tail())
    after, private_after = resident_mb(backend.process.pid), private_mb(backend.process.pid)
    lines = [l for l in run.stdout.splitlines() if l.startswith("{")]
    if run.returncode != 0 or not lines:
        raise FigureError("wrk failed: " + (run.stderr or run.stdout)[-500:])
    result = json.loads(lines[-1])
    if result["requests"] == 0:
        raise FigureError("no request was answered")
    if result["non2xx"] or result["socket_errors"]:
        raise FigureError(f"{result['non2xx']} answers were not 2xx and {result['socket_errors']} requests failed "
                          f"on their socket, of {result['requests']}")
    # Memory that grows with the load is a leak or a cache without a bound (what the first requests
    # take, the database's page cache and the sockets' buffers, is taken in the warm-up run). A
    # couple of MB come and go with the server threads' allocator on a loaded machine (15.7 to
    # 17.4 MB was seen); a leak of a few bytes a request passes that within the run.
    if not warm_up and private_after > max(private_before * 1.1, private_before + 4):
        raise FigureError(f"the backend's private memory grew from {private_before:.1f} MB to {private_after:.1f} MB")
    # The tail beyond p99 tells one long stall of every connection at once (the log, a loop that
    # does not run) from many short waits.
    return figure("", result["duration_us"] / 1e6 / result["requests"], "requests", p50_ms=result["p50_us"] / 1000,
                  p90_ms=result["p90_us"] / 1000, p99_ms=result["p99_us"] / 1000, p999_ms=result["p999_us"] / 1000,
                  max_ms=result["max_us"] / 1000, rss_before_mb=round(before, 1), rss_after_mb=round(after, 1))


class Postgres:
    """A private PostgreSQL 15 cluster on a free loopback port, run as "nobody" when we are root
    (PostgreSQL refuses to run as root)."""

    def __init__(self, folder):
        self.folder = folder
        self.data = os.path.join(folder, "data")
        self.as_user = []
        if os.geteuid() == 0:
            nobody = pwd.getpwnam("nobody")
            os.chown(folder, nobody.pw_uid, nobody.pw_gid)
            self.as_user = ["setpriv", f"--reuid={nobody.pw_uid}", f"--regid={nobody.pw_gid}", "--clear-groups"]
        self.tool("initdb", "-D", self.data, "-U", "postgres", "--auth=trust", "-E", "UTF8", "--no-sync", "--no-instructions")
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            self.port = probe.getsockname()[1]
        # Without fsync, as the backend's database runs without waiting for the disk on each commit.
        self.tool("pg_ctl", "-D", self.data, "-l", os.path.join(folder, "log"), "-w", "-t", "60", "-o",
                  f"-p {self.port} -k {folder} -c listen_addresses=127.0.0.1 -F -c max_connections={CONNECTIONS + 16}",
                  "start")
        self.running = True

    def tool(self, name, *args):
        run = subprocess.run(self.as_user + [os.path.join(PG_BIN, name), *args], cwd=self.folder, capture_output=True,
                             text=True, timeout=120)
        if run.returncode != 0:
            raise FigureError(f"{name} failed: {(run.stderr or run.stdout)[-500:]}")
        return run.stdout

    def pgbench(self, *args):
        return self.tool("pgbench", "-h", "127.0.0.1", "-p", str(self.port), "-U", "postgres", *args, "postgres")

    def stop(self):
        if self.running:
            subprocess.run(self.as_user + [os.path.join(PG_BIN, "pg_ctl"), "-D", self.data, "-m", "immediate", "-w", "stop"],
                           capture_output=True, timeout=60)


def run_pgbench(seconds):
    folder = tempfile.mkdtemp(prefix="tolvane-pgbench-")
    postgres = None
    try:
        postgres = Postgres(folder)
        postgres.pgbench("-i", "-s", "1", "-q")  # 100,000 rows in pgbench_accounts
        out = postgres.pgbench("-S", "-c", str(CONNECTIONS), "-j", str(THREADS), "-T", str(seconds))
        tps = re.search(r"tps = ([0-9.]+) \(without initial connection time\)", out)
        failed = re.search(r"number of failed transactions: (\d+)", out)
        if not tps:
            raise FigureError("pgbench printed no rate: " + out[-500:])
        if failed and int(failed.group(1)):
            raise FigureError(f"{failed.group(1)} pgbench transactions failed")
        return figure("", 1 / float(tps.group(1)), "transactions")
    finally:
        if postgres:
            postgres.stop()
        shutil.rmtree(folder, ignore_errors=True)


def run_victim(exe, seconds):
    """A victim's sign-in and write beside one user's sixteen connections of slow writes; both
    figures from one run."""
    with temporary_backend(exe, "tolvane-victim-") as backend:
        stop = threading.Event()
        failures, threads = [], []
        try:
            attacker = backend.headers(backend.sign_up("attacker@example.com")["access_token"])
            victim_token = backend.sign_up("victim@example.com")["access_token"]
            heavy = json.dumps([{"name": "x" * 1000}] * 999 + [{"no_such_column": 1}]).encode()
            empty = b"[" + b",".join([b"{}"] * (8 * 1024 * 1024 // 3 - 2)) + b"]"

            def attack(body, pipelined, expected):
                try:
                    conn = Pipelined(backend.url)
                    while not stop.is_set():
                        for _ in range(pipelined):
                            conn.send("POST", "/rest/v1/" + TABLE, attacker, body)
                        for _ in range(pipelined):
                            status = conn.receive()
                            if status not in expected:
                                raise FigureError(f"the attacker was answered {status}")
                    conn.close()
                except (OSError, FigureError) as e:
                    failures.append(str(e))
            threads += [threading.Thread(target=attack, args=(heavy, 8, (400, 503))) for _ in range(16)]
            threads += [threading.Thread(target=attack, args=(empty, 1, (413,))) for _ in range(2)]
            for t in threads:
                t.start()
            time.sleep(2)  # the attacker's queue fills
            victim = Pipelined(backend.url)
            plain, signed = backend.headers(), backend.headers(victim_token)
            sign_in = json.dumps({"email": "victim@example.com", "password": PASSWORD}).encode()
            took = {VICTIM_SIGN_IN: [], VICTIM_WRITE: []}
            until, n = time.monotonic() + seconds, 0
            while time.monotonic() < until and not failures:
                for name, path, headers, body, want in (
                        (VICTIM_SIGN_IN, "/auth/v1/token?grant_type=password", plain, sign_in, 200),
                        (VICTIM_WRITE, "/rest/v1/" + TABLE, signed, json.dumps({"id": f"victim-{n}", "name": "mine"}).encode(), 201)):
                    start = time.perf_counter()
                    victim.send("POST", path, headers, body)
                    status = victim.receive()
                    took[name].append(time.perf_counter() - start)
                    if status != want:
                        raise FigureError(f"the victim's {name.split('/')[-1]} was answered {status}")
                n += 1
            victim.close()
            if failures:
                raise FigureError(failures[0])
            if backend.process.poll() is not None:
                raise FigureError("the backend ended during the run")
            figures = {}
            for name, times in took.items():
                p99 = percentile(times, 0.99)
                met = "met" if p99 * 1000 <= VICTIM_GOALS_MS[name] else "MISSED"
                figures[name] = entry(name, p99 * 1e3, "ms", p50_ms=percentile(times, 0.5) * 1e3, p99_ms=p99 * 1e3,
                                      label=f"p99 of {len(times)}; goal: p99 at most {VICTIM_GOALS_MS[name]} ms, {met}")
            return figures
        finally:
            stop.set()
            for t in threads:
                t.join(30)


def like_case():
    kib = int(os.environ.get("TOLVANE_BENCH_LIKE_KIB", "256" if os.environ.get("TOLVANE_BENCH_SMALL") else "1024"))
    letters = int(os.environ.get("TOLVANE_BENCH_LIKE_LETTERS", "2000"))
    return "a" * (kib * 1024), "%" + "a" * letters + "b"


def run_like(backend, token):
    """The LIKE case through the REST interface: the row is the user's own."""
    text, pattern = like_case()
    if not getattr(backend, "long_row", False):
        backend.request("POST", "/rest/v1/project_files",
                        {"id": "bench:long", "project_id": "bench", "path": "long", "content": text}, token=token,
                        expect=(201,))
        backend.long_row = True
    query = "/rest/v1/project_files?select=id&content=like." + urllib.parse.quote(pattern, safe="")
    start = time.perf_counter()
    rows = backend.request("GET", query, token=token)
    took = time.perf_counter() - start
    if rows != []:
        raise FigureError(f"the filter matched {len(rows)} rows")
    return once("", took, f"{len(text) // 1024} KiB row, pattern of {len(pattern)} characters")


def once(name, seconds, label):
    """One timed run, without a rate."""
    return entry(name, seconds * 1e3, "ms", label=label)


def run_like_peer():
    """SQLite's own LIKE over the same row, in memory."""
    import sqlite3
    text, pattern = like_case()
    db = sqlite3.connect(":memory:")
    db.execute("create table files(content text)")
    db.execute("insert into files values (?)", (text,))
    start = time.perf_counter()
    count = db.execute("select count(*) from files where content like ?", (pattern,)).fetchone()[0]
    took = time.perf_counter() - start
    db.close()
    if count != 0:
        raise FigureError(f"the filter matched {count} rows")
    return once("", took, f"{len(text) // 1024} KiB row, pattern of {len(pattern)} characters")


def run_log_beside_long_reads(backend, seconds):
    """Four REST reads that each run to the read budget, staggered, while four users rewrite a 1 MiB
    row each, for `seconds`: the log's largest size, and how many writes and budget-long reads."""
    reader = backend.sign_up("long-reads@example.com")["access_token"]
    # A containment over a large JSON value walks the value once per element of the operand: with
    # these sizes, longer than the read budget.
    backend.request("POST", "/rest/v1/orchard_trees", {"id": "nested", "data": [[0] * 10 for _ in range(200000)]},
                    token=reader, expect=(201,))
    writers = [backend.sign_up(f"rewriter{n}@example.com")["access_token"] for n in range(4)]
    query = "/rest/v1/orchard_trees?select=id&data=cs." + urllib.parse.quote(json.dumps([[0] * 2000 + [1]]), safe="")
    end = time.monotonic() + seconds
    counts = {"writes": 0, "longest_write": 0.0, "reads": 0, "budget_reads": 0, "longest_read": 0.0, "failures": []}
    lock = threading.Lock()

    def read(delay):
        time.sleep(delay)
        while time.monotonic() < end:
            start = time.monotonic()
            try:
                backend.request("GET", query, token=reader)
                stopped = False
            except FigureError as e:
                if "57014" not in str(e):
                    with lock:
                        counts["failures"].append(str(e))
                    continue
                stopped = True
            with lock:
                counts["reads"] += 1
                counts["budget_reads"] += stopped
                counts["longest_read"] = max(counts["longest_read"], time.monotonic() - start)

    def write(writer):
        i = 0
        while time.monotonic() < end:
            start = time.monotonic()
            try:
                backend.request("POST", "/rest/v1/project_files?on_conflict=user_id,id",
                                {"id": "big", "project_id": "p", "path": "big", "content": chr(ord("a") + i % 26) * (1024 * 1024)},
                                token=writer, expect=(201,), prefer="return=minimal,resolution=merge-duplicates")
                with lock:
                    counts["writes"] += 1
                    counts["longest_write"] = max(counts["longest_write"], time.monotonic() - start)
            except FigureError as e:
                with lock:
                    counts["failures"].append(str(e))
            i += 1

    watch = PeakWatch(backend)
    workers = [threading.Thread(target=read, args=(n * 1.25,)) for n in range(4)]
    workers += [threading.Thread(target=write, args=(w,)) for w in writers]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    mb = watch.stop()
    if counts["failures"]:
        raise FigureError(f"{len(counts['failures'])} requests failed, the first: {counts['failures'][0][:300]}")
    return log_figure(WAL_READER, mb, f"{seconds} s, {counts['reads']} reads of up to {counts['longest_read']:.1f} s "
                                      f"({counts['budget_reads']} stopped at their budget), {counts['writes']} writes of 1 MiB "
                                      f"(the slowest {counts['longest_write']:.1f} s)")


def main():
    args = parse_args()
    seconds = int(os.environ.get("TOLVANE_BENCH_LOAD_SECONDS", "30"))
    rows = int(os.environ.get("TOLVANE_BENCH_LOAD_ROWS", "100000"))
    reader_seconds = 60 if seconds >= 30 else seconds
    wanted = [n for n in (LOOKUP, MIX, WAL, WAL_READER, LIKE, PEER, LIKE_PEER, VICTIM_SIGN_IN, VICTIM_WRITE)
              if selected(n, args.benchmark_filter)]
    results = []

    def named(name, make):
        try:
            result = make()
        except FAILURES as e:
            result = figure(name, error=str(e))
        result["name"] = result["run_name"] = name
        results.append(result)

    backend_figures = [n for n in wanted if n in (LOOKUP, MIX)]
    after_load = [n for n in wanted if n in (WAL, WAL_READER, LIKE)]
    if backend_figures or after_load:
        try:
            with temporary_backend(args.backend, "tolvane-load-") as backend:
                tokens = seed(backend, rows)
                # Both kinds of traffic warm up first, and the reads last: the server threads' caches
                # fill again once writes have changed the database.
                for write_share in (0.1, 0.0):
                    run_wrk(backend, tokens, rows, max(2, seconds // 10), write_share, warm_up=True)
                watch = PeakWatch(backend)
                for _ in range(args.benchmark_repetitions):
                    for name in backend_figures:
                        named(name, lambda: run_wrk(backend, tokens, rows, seconds, 0.1 if name == MIX else 0.0))
                largest = watch.stop()
                if WAL in wanted:
                    named(WAL, lambda: log_figure(WAL, largest, "the largest during the load figures"))
                if WAL_READER in wanted:
                    named(WAL_READER, lambda: run_log_beside_long_reads(backend, reader_seconds))
                if LIKE in wanted:
                    for _ in range(args.benchmark_repetitions):
                        named(LIKE, lambda: run_like(backend, tokens[0]))
        except FAILURES as e:
            for name in backend_figures + after_load:
                if not any(r["name"] == name for r in results):
                    results.append(figure(name, error=str(e)))
    victim_figures = [n for n in wanted if n in VICTIM_GOALS_MS]
    if victim_figures:
        for _ in range(args.benchmark_repetitions):
            try:
                both = run_victim(args.backend, seconds)
                results.extend(both[n] for n in victim_figures)
            except FAILURES as e:
                results.extend(figure(n, error=str(e)) for n in victim_figures)
    if PEER in wanted:
        for _ in range(args.benchmark_repetitions):
            named(PEER, lambda: run_pgbench(seconds))
    if LIKE_PEER in wanted:
        for _ in range(args.benchmark_repetitions):
            named(LIKE_PEER, run_like_peer)
    write_results(args.out, results)


if __name__ == "__main__":
    sys.exit(main())
