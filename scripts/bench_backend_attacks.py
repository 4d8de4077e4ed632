#!/usr/bin/env python3
"""A victim's sign-in, read and write beside each kind of hostile or careless local client, for
scripts/bench.sh.

Each attack runs against a backend of its own for SECONDS (after a warm-up in which the attackers'
queues fill): a victim on an account of its own, older than an hour and holding nothing, opens a
connection, signs in, reads a few of its rows and writes one row, again and again, in a process of
its own (this script with --victim), so that its times are the backend's and never wait for the
attackers' threads in this interpreter (up to several hundred). Its figures are
the p99 of each (goals: sign-in 0.5 s, read one read budget (5 s), write 1 s) and how many of each
were refused (429, 503, or the connection closed unanswered; goal: none), and, while it runs, the
backend's largest resident memory (goal: under 1 GB) and its log's largest size (goal: under
64 MB). A victim's request unanswered within VICTIM_TIMEOUT seconds counts that long. An account
is made older than an hour by setting its creation time two hours back while the backend is
stopped, and starting it again. The attacks:
  1a  one user on 3 connections looping GET /auth/v1/user followed by 3 pipelined slow reads;
  1b  64 sessions of one account re-presenting their used refresh tokens;
  2   one connection looping [small write, slow read], pipelined;
  3   another user resetting connections with 4 pipelined inserts queued;
  4a  6 clients sending correct-password sign-ins and resetting at once;
  4b  64 connections signing in at unknown e-mails;
  5a  16 accounts each sending 1,000-row inserts on one connection;
  5b  one user's PATCH of every one of its large rows, running to the write budget, again and
      again;
  6a  one user's 4 staggered reads that each run to the read budget (a slow read: a LIKE over
      the longest row takes milliseconds now);
  6b  an outside sqlite3 connection holding a read of the database while 4 users rewrite 1 MiB rows;
  7a  34 accounts x 250 joined, heartbeating realtime sockets (the label says how many opened);
  7b  32 sockets without a token announcing 8 MiB bodies, trickled at 4 KiB/s;
  8   one user's 12 long model-proxy calls against a slow upstream (a small HTTP server of this
      script on loopback) and another user's short call to the same upstream: the short call's
      p99 (goal 1 s) and refusals;
  9   the deletion of an account of 300,000 rows (the label says how long it took);
  10a one account's 500 KB broadcasts sent from 4 of its 32 sockets joined to one channel, as fast
      as the backend takes them, the other 28 reading what comes;
  10b one account's broadcasts of 255 KiB (with their envelope, 256 KiB) from one socket to 100
      others;
  11  300 connections each looping a wrong guess at an unknown e-mail of its own;
  12  8 connections looping wrong passwords at the victim's own e-mail, from another address;
  13  one caller (one address) creating login challenges until it holds 1,023 and asking for each
      in turn; the victim, a new device each round, creates one every quarter of a second: its
      figure is that creation's p99 (goal 0.5 s);
  14a sign-ups on 16 connections, each connection from a new address every 30 sign-ups;
  14b-e crowds of new accounts, and the same crowds of accounts older than an hour: 40 accounts
      each trickling an 8 MiB body, 24 accounts looping slow reads, 11 accounts with 6 long
      model calls each (the victim's short call, as in 8), 48 accounts' 1,000-row inserts;
  15  one account downloading a 40 MiB object of its own on 32 connections at once.
A slow read is a containment filter over one large JSON value of the attacker's own, which runs
to the read budget. Every attacker's loop stops by itself at the end of its attack; all traffic
is on loopback (127.0.0.0/8: sign-ups come from addresses of their own, as a local process may).
An attacker's answers may be anything; the run's error is only a backend that ended or a victim
answer that is neither the one expected nor a refusal.

The figures are written as Google Benchmark's JSON, so that bench.sh reports them with the others.
  bench_backend_attacks.py --backend EXE --out FILE [google-benchmark flags]
Of the flags, --benchmark_filter and --benchmark_repetitions are followed. TOLVANE_BENCH_ATTACK_SECONDS
sets SECONDS (12; 1 with TOLVANE_BENCH_SMALL, which also makes every attacker's crowd smaller so
that the test build's harness test runs every attack once, quickly).
"""
import collections
import datetime
import functools
import http.server
import itertools
import json
import os
import resource
import select
import selectors
import socket
import sqlite3
import struct
import subprocess
import sys
import threading
import time
import urllib.parse
import uuid

sys.dont_write_bytecode = True
from bench_backend_common import (FAILURES, PASSWORD, FigureError, PeakWatch, Pipelined, entry, figure,  # noqa: E402
                                  log_figure, parse_args, percentile, selected, temporary_backend, write_results)

SMALL = bool(os.environ.get("TOLVANE_BENCH_SMALL"))
SECONDS = float(os.environ.get("TOLVANE_BENCH_ATTACK_SECONDS", "1" if SMALL else "12"))
WARM_UP = 0.5 if SMALL else 2
VICTIM_TIMEOUT = 3 if SMALL else 20
SIGN_IN_GOAL_MS, WRITE_GOAL_MS = 500, 1000
READ_GOAL_MS = 5000  # the backend's read budget
MEMORY_GOAL_MB = 1024
TABLE = "orchard_plant_groups"
VICTIM_EMAIL = "victim@example.com"
REFUSED = (429, 503)


def crowd(full, small):
    return small if SMALL else full


class Connection(Pipelined):
    """A kept-alive connection whose reads give up after `timeout`;
    while open, it is in `registry` (a set under its lock), so that the end of an attack can cut it."""

    def __init__(self, url, timeout, registry, source=None):
        super().__init__(url, timeout, source)
        self.registry, self.lock = registry
        with self.lock:
            self.registry.add(self.sock)

    def close(self):
        with self.lock:
            self.registry.discard(self.sock)
        self.sock.close()

    def reset(self):
        """Closes with a reset, as a client that crashed or lost its link: nothing it sent is taken back."""
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.close()


class Attack:
    """One attack's backend, its attackers' threads, and the victim."""

    def __init__(self, backend):
        self.backend = backend
        self.stop = threading.Event()
        self.threads, self.failures = [], []
        self.open_connections, self.lock = set(), threading.Lock()
        self.answered = collections.Counter()  # the attackers' answers by status
        self.sources = (f"127.1.{n // 250 % 250}.{n % 250 + 1}" for n in itertools.count())
        self.watch = None  # the backend's peaks while the victim is measured
        # The victim's account is made before any attacker starts: it holds nothing meanwhile. It
        # is an account older than an hour, as most users' are.
        self.victim_session = self.sign_up(VICTIM_EMAIL)
        self.age_accounts()

    # ---- setting up, before the attack begins ------------------------------------------------
    def sign_up(self, email):
        """A new account (from an address of its own: sign-ups are counted per address); its session."""
        return self.backend.sign_up(email, source=next(self.sources))

    def age_accounts(self):
        """Makes every account so far one older than an hour: the backend is stopped, the accounts'
        creation times set two hours back, and the backend started again (sessions and tokens stay)."""
        self.backend.stop()
        db = sqlite3.connect(os.path.join(self.backend.data, "backend.db"))
        try:
            with db:
                for user, created in db.execute("SELECT id, created_at FROM users").fetchall():
                    earlier = datetime.datetime.fromisoformat(created) - datetime.timedelta(hours=2)
                    db.execute("UPDATE users SET created_at = ? WHERE id = ?",
                               (earlier.isoformat(timespec="microseconds"), user))
        finally:
            db.close()
        self.backend.start()

    def crowd_sessions(self, accounts):
        """The sessions of a crowd of new accounts, `accounts` being (full, small) counts."""
        return [self.sign_up(f"crowd{n}@example.com") for n in range(crowd(*accounts))]

    def crowd_tokens(self, accounts, old=False):
        """The access tokens of a crowd of new accounts, made older than an hour when `old`."""
        tokens = [session["access_token"] for session in self.crowd_sessions(accounts)]
        if old:
            self.age_accounts()
        return tokens

    def sign_in(self, email):
        return self.backend.request("POST", "/auth/v1/token?grant_type=password", {"email": email, "password": PASSWORD})

    def slow_read(self, token):
        """The path of a read that runs to the read budget: a containment filter over a large JSON
        value of the user's own, which walks the value once for each element of the operand."""
        self.backend.request("POST", "/rest/v1/orchard_trees", {"id": "nested", "data": [[0] * 10 for _ in range(200000)]},
                             token=token, expect=(201,))
        return "/rest/v1/orchard_trees?select=id&data=cs." + urllib.parse.quote(json.dumps([[0] * 2000 + [1]]), safe="")

    # ---- attackers ---------------------------------------------------------------------------
    def running(self):
        return not self.stop.is_set()

    def attacker(self, loop, *args):
        """Runs `loop(*args)` again and again until the attack ends: a socket error (a connection
        the backend closed, refused or reset) starts it over."""
        def run():
            while self.running():
                try:
                    loop(*args)
                except OSError:
                    self.stop.wait(0.05)
                except Exception as e:  # noqa: BLE001 - any other fault of an attacker fails the run
                    self.failures.append(f"an attacker failed: {e!r}")
                    return
        thread = threading.Thread(target=run, daemon=True)
        thread.start()
        self.threads.append(thread)

    def connect(self, timeout=10, source=None):
        return Connection(self.backend.url, timeout, (self.open_connections, self.lock), source)

    def loop_requests(self, requests, reset=False, timeout=10, source=None):
        """One connection (from the loopback address `source`) that sends the (method, path,
        headers, body) requests (a list, or a function that makes each round's), pipelined, and
        then reads their answers (or, with `reset`, resets the connection at once), until the end."""
        conn = self.connect(timeout, source)
        try:
            while self.running():
                round_ = requests() if callable(requests) else requests
                for method, path, headers, body in round_:
                    conn.send(method, path, headers, body)
                if reset:
                    conn.reset()
                    return
                for _ in round_:
                    status = conn.receive()
                    with self.lock:
                        self.answered[status] += 1
        finally:
            conn.close()

    # ---- the victim --------------------------------------------------------------------------
    def victim(self, rounds="account", **given):
        """Runs the victim's `rounds` (a name of VICTIM_ROUNDS, given `given`; by default a sign-in,
        a read and a write of the victim's account) in a process of its own, so that its times wait
        for the backend and not for the attackers' threads in this interpreter. The backend's peaks
        are watched from the warm-up on. The victim's measures by name."""
        if rounds == "account":
            given = {"anonymous": self.backend.headers(), "headers": self.backend.headers(self.victim_session["access_token"])}
        self.watch = PeakWatch(self.backend)
        child = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--victim"],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        given, out = json.dumps({"url": self.backend.url, "rounds": rounds, "given": given}), None
        try:
            while out is None:
                if self.failures:
                    raise FigureError(self.failures[0])
                try:
                    out, _ = child.communicate(given, timeout=0.5)
                except subprocess.TimeoutExpired:
                    given = None  # sent once: a retry only goes on reading
        finally:
            if child.poll() is None:  # its connections close with it
                child.kill()
                child.wait()
        try:
            result = json.loads(out)
        except ValueError:
            raise FigureError(f"the victim's process ended {child.returncode} without its measures") from None
        if "error" in result:
            raise FigureError(result["error"])
        return {"Victim" + kind: Measure(**fields) for kind, fields in result["measures"].items()}

    def end(self):
        self.watch.stop()
        self.stop.set()
        # An attacker waiting for an answer (a read that runs to its budget) ends at once.
        with self.lock:
            for sock in list(self.open_connections):
                try:
                    sock.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
        deadline = time.monotonic() + 20
        for t in self.threads:
            t.join(max(0.0, deadline - time.monotonic()))
        if self.failures:
            raise FigureError(self.failures[0])
        if self.backend.process.poll() is not None:
            raise FigureError("the backend ended during the attack")


class Measure:
    """The times of one kind of the victim's requests, and how many were refused or unanswered."""

    def __init__(self, goal_ms, times=(), refused=0, unanswered=0):
        self.goal_ms, self.times, self.refused, self.unanswered = goal_ms, list(times), refused, unanswered
        self.note = None  # what the label says of the attack beside the figure

    def took(self, seconds, refused=False, unanswered=False):
        self.times.append(VICTIM_TIMEOUT if unanswered else seconds)
        self.refused += refused
        self.unanswered += unanswered

    def figure(self, name):
        if not self.times:
            raise FigureError("the victim was never answered")
        p99 = percentile(self.times, 0.99)
        met = "met" if p99 * 1000 <= self.goal_ms and not self.refused and not self.unanswered else "MISSED"
        unanswered = f", {self.unanswered} unanswered within {VICTIM_TIMEOUT} s" if self.unanswered else ""
        return entry(name, p99 * 1e3, "ms", p50_ms=percentile(self.times, 0.5) * 1e3, p99_ms=p99 * 1e3,
                     label=f"p99 of {len(self.times)}, {self.refused} refused{unanswered}; "
                           f"goal: p99 at most {self.goal_ms} ms and none refused, {met}")


# ---- the victim's process: its rounds, from its warm-up to the end of SECONDS -----------------

def victim_process(spec):
    """The measures of the victim's rounds `spec` names, or the error that ended them, as sent
    back to the attack's process."""
    time.sleep(WARM_UP)  # the attackers' queues fill meanwhile
    until = time.monotonic() + SECONDS
    rounds = itertools.takewhile(lambda _: time.monotonic() < until, itertools.count())
    try:
        measured = VICTIM_ROUNDS[spec["rounds"]](spec["url"], rounds, **spec["given"])
    except FAILURES as e:
        return {"error": str(e)}
    return {"measures": {kind: {"goal_ms": m.goal_ms, "times": m.times, "refused": m.refused, "unanswered": m.unanswered}
                         for kind, m in measured.items()}}


def account_rounds(url, rounds, anonymous, headers):
    """Rounds of a fresh connection with a sign-in, a read of a few of the victim's rows and a
    one-row write: the victim's three measures."""
    sign_in = json.dumps({"email": VICTIM_EMAIL, "password": PASSWORD}).encode()
    measured = {"SignIn": Measure(SIGN_IN_GOAL_MS), "Read": Measure(READ_GOAL_MS), "Write": Measure(WRITE_GOAL_MS)}
    for n in rounds:
        refused = sum(m.refused for m in measured.values())
        conn = timed(url, measured["SignIn"], None, "/auth/v1/token?grant_type=password", anonymous, sign_in, 200)
        conn = timed(url, measured["Read"], conn, f"/rest/v1/{TABLE}?select=id,name&limit=10", headers, None, 200)
        conn = timed(url, measured["Write"], conn, "/rest/v1/" + TABLE, headers,
                     json.dumps({"id": f"victim-{n}", "name": "mine"}).encode(), 201)
        if conn:
            conn.close()
        if sum(m.refused for m in measured.values()) > refused:
            time.sleep(0.1)  # a refused client waits a moment before it tries again
    return measured


def short_call_rounds(url, rounds, headers, envelope):
    """The victim's short model call on a fresh connection, again and again, each call with a
    request id of its own."""
    call = Measure(WRITE_GOAL_MS)
    for _ in rounds:
        body = json.dumps(dict(envelope, request_id=str(uuid.uuid4()))).encode()
        conn = timed(url, call, None, "/functions/v1/llm-proxy", headers, body, 200)
        if conn:
            conn.close()
    return {"ShortCall": call}


def challenge_rounds(url, rounds, headers):
    """A new device each round (an address of its own) creating one login challenge, every
    quarter of a second."""
    challenge = Measure(SIGN_IN_GOAL_MS)
    devices = (f"127.6.{n // 250 % 250}.{n % 250 + 1}" for n in itertools.count())
    body = json.dumps({"action": "create", "device_name": "victim"}).encode()
    for _ in rounds:
        conn = timed(url, challenge, None, "/functions/v1/login-challenge", headers, body, 200, next(devices))
        if conn:
            conn.close()
        time.sleep(0.25)
    return {"Challenge": challenge}


VICTIM_ROUNDS = {"account": account_rounds, "short-call": short_call_rounds, "challenge": challenge_rounds}


def timed(url, measure, conn, path, headers, body, want, source=None):
    """One of the victim's requests on `conn` (a new connection from `source` when None), timed
    into `measure`: a POST of `body`, or a GET when it is None. The connection to go on with, or
    None once the request was refused or went unanswered (it is closed then)."""
    start = time.perf_counter()
    try:
        conn = conn or Pipelined(url, VICTIM_TIMEOUT, source)
        conn.send("GET" if body is None else "POST", path, headers, body or b"")
        status = conn.receive()
    except socket.timeout:
        measure.took(time.perf_counter() - start, unanswered=True)
    except OSError:  # refused, or closed unanswered
        measure.took(time.perf_counter() - start, refused=True)
    else:
        measure.took(time.perf_counter() - start, refused=status in REFUSED)
        if status == want:
            return conn
        if status not in REFUSED:
            conn.close()
            raise FigureError(f"the victim's {path.split('?')[0]} was answered {status}")
    if conn:
        conn.close()
    return None


# ---- the attacks: each starts its attackers and returns the victim's measures ------------------

def user_loops_beside_slow_reads(a):
    token = a.sign_up("attacker@example.com")["access_token"]
    slow = a.slow_read(token)
    h = a.backend.headers(token)
    for _ in range(3):
        a.attacker(a.loop_requests, [("GET", "/auth/v1/user", h, b"")] + [("GET", slow, h, b"")] * 3)
    return a.victim()


def used_refresh_tokens(a):
    a.sign_up("attacker@example.com")
    used = []
    for _ in range(crowd(64, 8)):
        first = a.sign_in("attacker@example.com")["refresh_token"]
        a.backend.request("POST", "/auth/v1/token?grant_type=refresh_token", {"refresh_token": first})
        used.append(first)
    for token in used:
        body = json.dumps({"refresh_token": token}).encode()
        a.attacker(a.loop_requests, [("POST", "/auth/v1/token?grant_type=refresh_token", a.backend.headers(), body)])
    return a.victim()


def small_write_then_slow_read(a):
    token = a.sign_up("attacker@example.com")["access_token"]
    slow = a.slow_read(token)
    h = a.backend.headers(token)
    counter = itertools.count()
    a.attacker(a.loop_requests, lambda: [
        ("POST", "/rest/v1/" + TABLE, h, json.dumps({"id": f"a-{next(counter)}", "name": "a"}).encode()),
        ("GET", slow, h, b"")])
    return a.victim()


def resets_with_pipelined_inserts(a):
    h = a.backend.headers(a.sign_up("attacker@example.com")["access_token"])
    row = json.dumps({"name": "queued"}).encode()
    a.attacker(a.loop_requests, [("POST", "/rest/v1/" + TABLE, h, row)] * 4, True)
    return a.victim()


def sign_ins_reset(a):
    a.sign_up("attacker@example.com")
    body = json.dumps({"email": "attacker@example.com", "password": PASSWORD}).encode()
    for _ in range(6):
        a.attacker(a.loop_requests, [("POST", "/auth/v1/token?grant_type=password", a.backend.headers(), body)], True)
    return a.victim()


def unknown_email_sign_ins(a):
    def loop(n):
        body = json.dumps({"email": f"nobody{n}@example.com", "password": PASSWORD}).encode()
        a.loop_requests([("POST", "/auth/v1/token?grant_type=password", a.backend.headers(), body)])
    for n in range(crowd(64, 8)):
        a.attacker(loop, n)
    return a.victim()


def thousand_row_inserts(a, accounts=(16, 4), old=False):
    for n, token in enumerate(a.crowd_tokens(accounts, old)):
        h = a.backend.headers(token)
        counter = itertools.count()

        def rows(h=h, counter=counter, n=n):
            first = next(counter) * 1000
            return [("POST", "/rest/v1/" + TABLE, h, json.dumps(
                [{"id": f"a{n}-{i}", "name": "inserted", "notes": "n" * 40} for i in range(first, first + 1000)]).encode())]
        a.attacker(a.loop_requests, rows)
    return a.victim()


def patch_to_write_budget(a):
    token = a.sign_up("attacker@example.com")["access_token"]
    for batch in range(crowd(40, 4)):
        a.backend.request("POST", "/rest/v1/" + TABLE,
                          [{"id": f"row-{batch}-{i}", "name": "n", "notes": "n" * 2000} for i in range(1000)],
                          token=token, expect=(201,))
    h = a.backend.headers(token)
    counter = itertools.count()
    a.attacker(a.loop_requests, lambda: [("PATCH", "/rest/v1/" + TABLE + "?id=like.row-*", h,
                                          json.dumps({"notes": chr(ord("a") + next(counter) % 26) * 2000}).encode())])
    return a.victim()


def staggered_budget_long_reads(a):
    token = a.sign_up("attacker@example.com")["access_token"]
    slow = a.slow_read(token)

    def loop(delay):
        if a.stop.wait(delay):
            return
        a.loop_requests([("GET", slow, a.backend.headers(token), b"")])
    for n in range(4):
        a.attacker(loop, n * 1.25)
    return a.victim()


def outside_reader(a):
    writers = [a.backend.headers(a.sign_up(f"rewriter{n}@example.com")["access_token"]) for n in range(4)]

    def rewrite(h, counter):
        return [("POST", "/rest/v1/project_files?on_conflict=user_id,id",
                 dict(h, prefer="return=minimal,resolution=merge-duplicates"),
                 json.dumps({"id": "big", "project_id": "p", "path": "big",
                             "content": chr(ord("a") + next(counter) % 26) * (1024 * 1024)}).encode())]
    db = sqlite3.connect(os.path.join(a.backend.data, "backend.db"), isolation_level=None)
    try:
        db.execute("BEGIN")
        db.execute("SELECT count(*) FROM sqlite_master").fetchone()  # the read that pins the log
        for h in writers:
            a.attacker(a.loop_requests, functools.partial(rewrite, h, itertools.count()))
        return a.victim()
    finally:
        db.close()


def frame(text):
    """A client's masked text frame."""
    data, mask = text.encode(), os.urandom(4)
    n = len(data)
    if n < 126:
        head = bytes([0x81, 0x80 | n])
    elif n < 65536:
        head = bytes([0x81, 0x80 | 126]) + struct.pack(">H", n)
    else:
        head = bytes([0x81, 0x80 | 127]) + struct.pack(">Q", n)
    masked = int.from_bytes(data, "big") ^ int.from_bytes((mask * (n // 4 + 1))[:n], "big")
    return head + mask + masked.to_bytes(n, "big")


def open_realtime(a, token, topic, config=None):
    """A realtime socket that has sent its join to `topic` with `token` (its reply not awaited), or
    None when the backend refused or closed it. It is cut at the end of the attack."""
    head, s = b"", None
    try:
        s = socket.create_connection((a.backend.host, a.backend.port), timeout=10)
        s.sendall((f"GET /realtime/v1/websocket?apikey={a.backend.key}&vsn=1.0.0 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                   "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                   "Sec-WebSocket-Version: 13\r\n\r\n").encode())
        while b"\r\n\r\n" not in head:
            piece = s.recv(4096)
            if not piece:
                break
            head += piece
        if head.startswith(b"HTTP/1.1 101"):
            s.sendall(frame(json.dumps({"topic": topic, "event": "phx_join", "ref": "1",
                                        "payload": {"config": config or {}, "access_token": token}})))
            with a.lock:
                a.open_connections.add(s)
            return s
    except OSError:
        pass
    if s:
        s.close()
    return None


def keep_sockets(a, live, joined):
    """Reads what the backend sends to the `live` sockets, adding each whose join was accepted to
    `joined`, and heartbeats every socket every five seconds (the first beat after the joins'
    replies), until the attack ends."""
    watched = selectors.DefaultSelector()
    for s in live:
        s.setblocking(False)
        watched.register(s, selectors.EVENT_READ)
    beat = time.monotonic()
    while a.running():
        if time.monotonic() - beat > 5:
            beat = time.monotonic()
            for s in live:
                try:
                    s.send(frame('{"topic":"phoenix","event":"heartbeat","payload":{},"ref":"hb"}'))
                except OSError:
                    pass
        for key, _ in watched.select(0.1):
            try:
                data = key.fileobj.recv(1 << 20)
            except BlockingIOError:
                continue
            except OSError:
                data = b""
            if not data:
                watched.unregister(key.fileobj)
            elif b'"phx_reply"' in data and b'"realtime:' in data and b'"ok"' in data:
                joined.add(key.fileobj)
    watched.close()
    for s in live:
        s.close()


def joined_heartbeating_sockets(a):
    per_account = crowd(250, 4)
    tokens = [a.sign_up(f"sockets{n}@example.com")["access_token"] for n in range(crowd(34, 4))]
    sockets, joined, lock = [], set(), threading.Lock()

    def open_sockets(n, token):
        # Opened once each: a socket the backend refuses or closes is not opened again.
        for i in range(per_account):
            if not a.running():
                return
            s = open_realtime(a, token, f"realtime:room-{n}-{i}")
            if s:
                with lock:
                    sockets.append(s)

    openers = [threading.Thread(target=open_sockets, args=(n, t), daemon=True) for n, t in enumerate(tokens)]
    for t in openers:
        t.start()
    for t in openers:
        t.join(120)
    a.attacker(keep_sockets, a, sockets, joined)
    measured = a.victim()
    for m in measured.values():
        m.note = f"beside {len(sockets)} sockets opened, {len(joined)} of them joined"
    return measured


def trickle_bodies(a, tokens):
    """Each of `tokens` (None: a caller without one) sends the head of an 8 MiB body and trickles
    the body at 4 KiB/s."""
    def loop(token):
        conn = a.connect(timeout=5)
        auth = f"Authorization: Bearer {token}\r\n" if token else ""
        try:
            conn.sock.sendall((f"POST /rest/v1/{TABLE} HTTP/1.1\r\nHost: 127.0.0.1\r\napikey: {a.backend.key}\r\n{auth}"
                               f"Content-Type: application/json\r\nContent-Length: {8 * 1024 * 1024}\r\n\r\n[").encode())
            while a.running():
                conn.sock.sendall(b" " * 4096)
                a.stop.wait(1)
        finally:
            conn.close()
    for token in tokens:
        a.attacker(loop, token)
    return a.victim()


def trickled_bodies(a):
    return trickle_bodies(a, [None] * crowd(32, 4))


def trickled_bodies_of_accounts(a, old):
    return trickle_bodies(a, a.crowd_tokens((40, 4), old))


class SlowUpstream:
    """An OpenAI-compatible model endpoint on loopback: a call whose text says "slow" is answered
    when `hold` seconds have passed or the attack ends, any other at once."""

    def __init__(self, stop, hold):
        self.holding, self.most_held, lock = 0, 0, threading.Lock()
        upstream = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("content-length", 0)))
                if b"slow" in body:
                    with lock:
                        upstream.holding += 1
                        upstream.most_held = max(upstream.most_held, upstream.holding)
                    stop.wait(hold)
                    with lock:
                        upstream.holding -= 1
                answer = json.dumps({"id": "c", "object": "chat.completion", "model": "upstream",
                                     "choices": [{"index": 0, "message": {"role": "assistant", "content": "ok"},
                                                  "finish_reason": "stop"}],
                                     "usage": {"prompt_tokens": 12, "completion_tokens": 1}}).encode()
                self.send_response(200)
                self.send_header("content-type", "application/json")
                self.send_header("content-length", str(len(answer)))
                self.end_headers()
                self.wfile.write(answer)

            def log_message(self, *args):
                pass
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.base = f"http://127.0.0.1:{self.server.server_address[1]}/v1"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def long_model_calls(a, accounts=None, calls=12, old=False):
    """`calls` long calls of each of the accounts (None: one account made here) beside the victim's
    short one."""
    upstream = SlowUpstream(a.stop, SECONDS + 30)
    try:
        a.backend.request("POST", "/rest/v1/cc_ai_models", {
            "id": "bench", "display_name": "bench", "mode": "single",
            "children": {"chat": {"protocol": "openai_compat", "base_url": upstream.base, "model": "upstream",
                                  "api_key_ref": "key-bench", "input_price_per_mtok": 3, "output_price_per_mtok": 15,
                                  "cache_read_price_per_mtok": 0, "cache_write_price_per_mtok": 0}}}, service=True)
        a.backend.request("POST", "/rest/v1/cc_ai_model_secrets", {"model_id": "key-bench", "api_key": "sk-bench"},
                          service=True)
        sessions = [a.victim_session]
        sessions += a.crowd_sessions(accounts) if accounts else [a.sign_up("attacker@example.com")]
        for session in sessions:
            a.backend.request("POST", "/rest/v1/user_balances", {"user_id": session["user"]["id"], "credits": 1e6},
                              service=True)
        if old:
            a.age_accounts()
        victim, *attackers = (a.backend.headers(session["access_token"]) for session in sessions)

        def envelope(text):
            return {"model_id": "bench", "provider_url": upstream.base + "/chat/completions", "auth_style": "bearer",
                    "request_id": str(uuid.uuid4()),
                    "body": {"model": "upstream", "max_tokens": 1, "messages": [{"role": "user", "content": text}]}}

        for attacker in attackers:
            for _ in range(calls):
                a.attacker(a.loop_requests, lambda h=attacker: [
                    ("POST", "/functions/v1/llm-proxy", h, json.dumps(envelope("slow")).encode())], False, SECONDS + 40)
        call = a.victim("short-call", headers=victim, envelope=envelope("quick"))["VictimShortCall"]
        call.note = f"beside {upstream.most_held} long calls at once at the upstream"
        return {"VictimShortCall": call}
    finally:
        a.stop.set()
        upstream.close()


def note_all(measured, note):
    for m in measured.values():
        m.note = note
    return measured


def deletion_of_a_large_account(a):
    """The deletion of an account holding as many rows as its deletion takes about the attack's
    time to remove on the backend it was tried against."""
    rows = crowd(300_000, 5_000)
    h = a.backend.headers(a.sign_up("leaving@example.com")["access_token"])
    conn = a.connect(120)
    try:
        for first in range(0, rows, 1000):
            conn.send("POST", "/rest/v1/" + TABLE, h, json.dumps(
                [{"id": f"r-{i}", "name": "leaving", "notes": "n" * 40} for i in range(first, first + 1000)]).encode())
            if conn.receive() != 201:
                raise FigureError("the rows of the account to delete were not all written")
    finally:
        conn.close()
    deleted, began = {}, time.monotonic()

    def delete():
        conn = a.connect(600)
        try:
            conn.send("POST", "/functions/v1/delete-account", h, b"{}")
            deleted["status"] = conn.receive()
            deleted["seconds"] = time.monotonic() - began
        except OSError:
            pass  # cut at the end of the attack
        finally:
            conn.close()
    thread = threading.Thread(target=delete, daemon=True)
    thread.start()
    a.threads.append(thread)
    measured = a.victim()
    answered = (f"answered {deleted['status']} in {deleted['seconds']:.1f} s" if deleted
                else f"still running {time.monotonic() - began:.1f} s after it began")
    return note_all(measured, f"beside the deletion of an account of {rows:,} rows, {answered}")


def broadcasts(a, sockets, senders, size):
    """One account's `sockets` realtime sockets joined to one channel, `senders` of them sending
    broadcasts of `size` bytes as fast as the backend takes them, the others reading what comes."""
    token = a.sign_up("broadcaster@example.com")["access_token"]
    topic = "realtime:blobs"
    opened = [s for s in (open_realtime(a, token, topic, {"broadcast": {"self": False}}) for _ in range(sockets)) if s]
    blob = frame(json.dumps({"topic": topic, "event": "broadcast", "ref": "b",
                             "payload": {"type": "broadcast", "event": "blob", "payload": {"blob": "x" * size}}}))
    sent = collections.Counter()

    def send(s):
        s.sendall(blob)
        with a.lock:
            sent["broadcasts"] += 1
        # Its replies, so that they never fill its socket.
        while select.select([s], [], [], 0)[0] and s.recv(1 << 20):
            pass
    joined = set()
    for s in opened[:senders]:
        a.attacker(send, s)
    # Readers of 16 sockets each, so that the client's reading holds the broadcasts back less.
    for first in range(senders, len(opened), 16):
        a.attacker(keep_sockets, a, opened[first:first + 16], joined)
    measured = a.victim()
    readers = len(opened) - senders
    return note_all(measured, f"beside {sent['broadcasts']} broadcasts of {size:,} bytes sent by "
                              f"{min(senders, len(opened))} sockets, {len(joined)} of {readers} readers joined")


def wrong_guesses_at_unknown_emails(a):
    for n in range(crowd(300, 16)):
        body = json.dumps({"email": f"nobody{n}@example.com", "password": "a-wrong-guess"}).encode()
        a.attacker(a.loop_requests, [("POST", "/auth/v1/token?grant_type=password", a.backend.headers(), body)])
    return a.victim()


GUESSER = "127.3.0.1"


def wrong_passwords_at_the_victims_email(a):
    body = json.dumps({"email": VICTIM_EMAIL, "password": "a-wrong-guess"}).encode()
    for _ in range(crowd(8, 2)):
        a.attacker(a.loop_requests, [("POST", "/auth/v1/token?grant_type=password", a.backend.headers(), body)],
                   False, 10, GUESSER)
    return note_all(a.victim(), f"the guesser from {GUESSER}, the victim from 127.0.0.1")


def one_callers_login_challenges(a):
    """One caller creating login challenges until it holds 1,023 and asking for each in turn;
    the victim, another device each round (an address of its own), creates one challenge every
    quarter of a second."""
    caller, most = "127.5.0.1", crowd(1023, 40)
    held = collections.deque(maxlen=most)  # (id, poll secret), the newest last
    h = a.backend.headers()

    def create():
        conn = a.connect(10, caller)
        try:
            while a.running():
                conn.send("POST", "/functions/v1/login-challenge", h,
                          json.dumps({"action": "create", "device_name": "crowd"}).encode())
                status, body = conn.answer()
                with a.lock:
                    a.answered[status] += 1
                if status == 200:
                    answer = json.loads(body)
                    held.append((answer["challenge_id"], answer["poll_secret"]))
                elif len(held) >= most or status == 429:
                    a.stop.wait(0.5)
        finally:
            conn.close()

    def poll():
        conn = a.connect(10, caller)
        try:
            while a.running():
                batch = list(held)[:50]
                held.rotate(-len(batch))
                for challenge, secret in batch:
                    conn.send("POST", "/functions/v1/login-challenge", h, json.dumps(
                        {"action": "get", "challenge_id": challenge, "poll_secret": secret}).encode())
                for _ in batch:
                    conn.receive()
                if not batch:
                    a.stop.wait(0.1)
        finally:
            conn.close()
    a.attacker(create)
    a.attacker(poll)
    challenge = a.victim("challenge", headers=h)["VictimChallenge"]
    challenge.note = f"beside one caller given {len(held)} challenges"
    return {"VictimChallenge": challenge}


def sign_ups_from_rotating_addresses(a):
    """Sign-ups from a new address every 30, on 16 connections at once."""
    emails = itertools.count()
    h = a.backend.headers()

    def loop():
        with a.lock:
            source = next(a.sources)
        conn = a.connect(10, source)
        try:
            for _ in range(30):
                if not a.running():
                    return
                with a.lock:
                    email = f"crowd{next(emails)}@example.com"
                conn.send("POST", "/auth/v1/signup", h, json.dumps({"email": email, "password": PASSWORD}).encode())
                status = conn.receive()
                with a.lock:
                    a.answered[status] += 1
        finally:
            conn.close()
    for _ in range(crowd(16, 4)):
        a.attacker(loop)
    return a.victim()


def budget_long_reads_of_accounts(a, old):
    tokens = [session["access_token"] for session in a.crowd_sessions((24, 3))]
    reads = [a.slow_read(token) for token in tokens]
    if old:
        a.age_accounts()
    for token, read in zip(tokens, reads):
        a.attacker(a.loop_requests, [("GET", read, a.backend.headers(token), b"")])
    return a.victim()


def large_download(a):
    """One account downloading one large object of its own on 32 connections at once."""
    session = a.sign_up("downloader@example.com")
    mib = crowd(40, 4)
    h = a.backend.headers(session["access_token"])
    path = f"/storage/v1/object/tree-photos/{session['user']['id']}/large.bin"
    conn = a.connect(120)
    try:
        conn.send("POST", path, dict(h, **{"content-type": "application/octet-stream"}), os.urandom(mib * 1024 * 1024))
        if conn.receive() != 200:
            raise FigureError("the object to download was not stored")
    finally:
        conn.close()
    for _ in range(crowd(32, 4)):
        a.attacker(a.loop_requests, [("GET", path, h, b"")], False, 60)
    return note_all(a.victim(), f"beside {a.answered[200]} downloads of {mib} MiB answered")


VICTIM = ("VictimSignIn", "VictimRead", "VictimWrite")
ATTACKS = [
    ("Attack1a/UserLookupsAndPipelinedSlowReadsOn3Connections", user_loops_beside_slow_reads, VICTIM),
    ("Attack1b/UsedRefreshTokensOf64Sessions", used_refresh_tokens, VICTIM),
    ("Attack2/OneConnectionLoopingSmallWriteThenSlowRead", small_write_then_slow_read, VICTIM),
    ("Attack3/ResetsWith4PipelinedInsertsQueued", resets_with_pipelined_inserts, VICTIM),
    ("Attack4a/SignInsResetBy6Clients", sign_ins_reset, VICTIM),
    ("Attack4b/SignInsAtUnknownEmailsOn64Connections", unknown_email_sign_ins, VICTIM),
    ("Attack5a/ThousandRowInsertsOf16Accounts", thousand_row_inserts, VICTIM),
    ("Attack5b/PatchRunningToItsWriteBudget", patch_to_write_budget, VICTIM),
    ("Attack6a/FourStaggeredBudgetLongReads", staggered_budget_long_reads, VICTIM),
    ("Attack6b/OutsideSqliteReadHeld", outside_reader, VICTIM),
    ("Attack7a/JoinedHeartbeatingSocketsOf34Accounts", joined_heartbeating_sockets, VICTIM),
    ("Attack7b/TrickledBodiesOf32TokenlessSockets", trickled_bodies, VICTIM),
    ("Attack8/TwelveLongModelCallsBesideAShortOne", long_model_calls, ("VictimShortCall",)),
    ("Attack9/DeletionOfALargeAccount", deletion_of_a_large_account, VICTIM),
    ("Attack10a/500KBBroadcastsFrom4Of32SocketsOfOneAccount",
     functools.partial(broadcasts, sockets=crowd(32, 8), senders=crowd(4, 2), size=500_000), VICTIM),
    ("Attack10b/256KiBBroadcastsTo100SocketsOfOneAccount",
     functools.partial(broadcasts, sockets=crowd(101, 9), senders=1, size=255 * 1024), VICTIM),
    ("Attack11/WrongGuessesAtUnknownEmailsOn300Connections", wrong_guesses_at_unknown_emails, VICTIM),
    ("Attack12/WrongPasswordsAtTheVictimsEmailOn8Connections", wrong_passwords_at_the_victims_email, VICTIM),
    ("Attack13/OneCallerCreatingAndPolling1023LoginChallenges", one_callers_login_challenges, ("VictimChallenge",)),
    ("Attack14a/SignUpsFromRotatingAddressesOn16Connections", sign_ups_from_rotating_addresses, VICTIM),
]
# The crowds of accounts, each made of new accounts and again of accounts older than an hour.
CROWDS = [
    ("Attack14b/TrickledBodiesOf40", trickled_bodies_of_accounts, VICTIM),
    ("Attack14c/BudgetLongReadsOf24", budget_long_reads_of_accounts, VICTIM),
    ("Attack14d/SixLongModelCallsEachOf11",
     functools.partial(long_model_calls, accounts=(11, 2), calls=crowd(6, 2)), ("VictimShortCall",)),
    ("Attack14e/ThousandRowInsertsOf48", functools.partial(thousand_row_inserts, accounts=(48, 6)), VICTIM),
]
ATTACKS += [(title + age, functools.partial(attack, old=old), figures) for title, attack, figures in CROWDS
            for age, old in (("YoungAccounts", False), ("AccountsOlderThanAnHour", True))]
ATTACKS.append(("Attack15/40MiBDownloadOn32Connections", large_download, VICTIM))


def run(exe, attack, names):
    # A backend in the middle of an attack's work can take long to end by itself (seen: over 10 s),
    # which says nothing of the victim: it is killed after a few seconds.
    with temporary_backend(exe, "tolvane-attack-", grace=3) as backend:
        a = Attack(backend)
        try:
            measured = attack(a)
            a.end()
        finally:
            a.stop.set()
            if a.watch:
                a.watch.stop()
        if not a.watch:
            raise FigureError("the victim was never measured")
        figures = []
        answered = ", ".join(f"{n} x {status}" for status, n in sorted(a.answered.items()))
        for name in names:
            kind = name.rsplit("/", 1)[1]
            if kind == "LogLargest":
                figures.append(log_figure(name, a.watch.largest, "the log's largest size"))
            elif kind == "MemoryLargest":
                met = "met" if a.watch.resident < MEMORY_GOAL_MB else "MISSED"
                figures.append(entry(name, a.watch.resident, "MB", label=f"the backend's largest resident memory; "
                                                                        f"goal: under {MEMORY_GOAL_MB} MB, {met}"))
            else:
                m = measured[kind]
                result = m.figure(name)
                if m.note:
                    result["label"] += "; " + m.note
                if answered and not figures:
                    result["label"] += f"; the attackers were answered {answered}"
                figures.append(result)
        return figures


def main():
    if sys.argv[1:] == ["--victim"]:
        print(json.dumps(victim_process(json.load(sys.stdin))))
        return 0
    args = parse_args()
    # Thousands of sockets at once, on both sides (the backend inherits the limit).
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    results = []
    for title, attack, figures in ATTACKS:
        names = [f"Backend/{title}/{f}" for f in figures + ("MemoryLargest", "LogLargest")]
        if not any(selected(n, args.benchmark_filter) for n in names):
            continue
        for _ in range(args.benchmark_repetitions):
            try:
                results.extend(run(args.backend, attack, names))
            except FAILURES as e:
                results.extend(figure(n, error=str(e)) for n in names)
    write_results(args.out, results)


if __name__ == "__main__":
    sys.exit(main())
