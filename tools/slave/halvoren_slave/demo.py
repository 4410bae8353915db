"""demo: several slave processes (one link each) sending a realistic load:
arrivals, running lists, finished transactions with their profiles, texts
and metrics, until a deadline or SIGINT/SIGTERM."""

from __future__ import annotations

import argparse
import os
import random
import signal
import sys
import time
import traceback
import uuid
from dataclasses import dataclass, field
from typing import Any, Callable

from halvoren_slave.kinds import (
    TEXT_METHOD,
    TEXT_EVENT_DETAIL_MSG,
    TEXT_SERVICE,
    TEXT_TXCALL,
    TEXT_BROWSER_INFO,
    TEXT_THREAD_NAME,
    TEXT_USER_ID,
    TEXT_DBC,
    TEXT_STACK_TRACE,
    DATA_ERROR,
    DATA_METHOD,
    DATA_TX_CALL,
    DATA_SQL_EXEC,
    DATA_SQL_FETCH,
    DATA_MESSAGE,
    DATA_DB_MESSAGE,
    DATA_FILE,
    DATA_SOCKET,
    PROFILE_KINDS,
)
from halvoren_slave.link import SlaveLink, text_hash

SERVICES = (
    ("/api/orders", "GET", "page=2&size=20"),
    ("/api/orders", "POST", ""),
    ("/api/users/login", "POST", ""),
    ("/checkout/confirm", "POST", "cart=88121"),
    ("/products/search", "GET", "q=lamp&sort=price"),
    ("/reports/daily", "GET", "date=2024-05-02"),
    ("/health", "GET", ""),
)
METHODS = (
    "django.core.handlers.base.BaseHandler.get_response",
    "app.views.orders.OrderListView.get",
    "app.services.cart.CartService.total",
    "app.auth.backends.check_password",
    "app.cache.RedisCache.get",
    "app.templates.render_to_string",
    "app.payments.client.PaymentClient.charge",
    "app.reports.builder.DailyReport.rows",
)
# (query, parameter style, parameter maker): literals, %s, %(name)s and ? all occur.
SQL_STATEMENTS: tuple[tuple[str, str, Callable[[random.Random], Any]], ...] = (
    (
        "SELECT id, name, price FROM products WHERE category = %s AND price < %s AND active = 1 LIMIT 20",
        "format",
        lambda r: [r.choice(["books", "lamps", "chairs"]), r.randint(10, 500)],
    ),
    (
        "UPDATE orders SET status = %(status)s WHERE id = %(id)s AND status <> 'cancelled'",
        "pyformat",
        lambda r: {"status": r.choice(["paid", "shipped"]), "id": r.randint(1000, 99999)},
    ),
    (
        "INSERT INTO audit_log (user_id, action, created_at) VALUES (%s, %s, %s)",
        "format",
        lambda r: [r.randint(1, 5000), r.choice(["login", "logout", "checkout"]), "2024-05-02 10:11:12"],
    ),
    (
        "SELECT o.id, o.total FROM orders o WHERE o.user_id = %(user_id)s"
        " AND o.created_at > '2024-01-01' ORDER BY o.id DESC LIMIT 50",
        "pyformat",
        lambda r: {"user_id": r.randint(1, 5000)},
    ),
    (
        "DELETE FROM sessions WHERE expires_at < %(now)s /* housekeeping */",
        "pyformat",
        lambda r: {"now": round(time.time(), 3)},
    ),
    (
        "SELECT count(*) FROM cart_items WHERE cart_id = ? AND qty > 0",
        "qmark",
        lambda r: [r.randint(1, 90000)],
    ),
    (
        "SELECT u.email FROM users u WHERE u.role = 'admin' -- admins only\n AND u.id = %s",
        "format",
        lambda r: [r.choice([r.randint(1, 50), str(r.randint(1, 50)), None])],
    ),
)
EXTERNAL_CALLS = (
    (18, "payments.example.net", 443, "https://payments.example.net/v1/charges", "POST /v1/charges"),
    (12, "inventory.internal", 8080, "http://inventory.internal:8080/stock", "GET /stock"),
    (18, "api.mailer.example", 443, "https://api.mailer.example/send", "POST /send"),
)
DATABASES = ((24, "db-main.internal", 3306), (25, "db-reports.internal", 5432))
ERRORS = (
    "ValueError: invalid literal for int() with base 10",
    "KeyError: 'customer_id'",
    "TimeoutError: read timed out",
)
BROWSERS = (
    "Mozilla/5.0 (X11; Linux x86_64) Firefox/125.0",
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_4) Safari/605.1.15",
)
# Weighted mix of profile entry kinds (errors are rare).
PROFILE_MIX = (
    (DATA_METHOD, 30),
    (DATA_SQL_EXEC, 25),
    (DATA_SQL_FETCH, 15),
    (DATA_TX_CALL, 6),
    (DATA_MESSAGE, 8),
    (DATA_DB_MESSAGE, 6),
    (DATA_FILE, 4),
    (DATA_SOCKET, 4),
    (DATA_ERROR, 0.5),
)
MAX_RUNNING = 5


def say(line: str) -> None:
    """Writes one line to standard error in a single write: the demo and its
    slave processes share the stream, and print() writes the text and its
    line break separately, so lines of two processes could interleave."""
    sys.stderr.write(line + "\n")
    sys.stderr.flush()


def now_ms() -> int:
    return time.time_ns() // 1_000_000


@dataclass
class DemoTransaction:
    """One transaction of a demo slave, from arrival to end."""

    txid: int
    service: str
    http_method: str
    query: str
    start_ms: int
    start_mono: float
    duration: float
    thread_id: int
    client_address: str
    wmonid: int
    user: str
    browser: str
    running_mode: int
    method: str
    profile: list[dict] = field(default_factory=list)

    def elapsed_ms(self, mono: float) -> int:
        return int((mono - self.start_mono) * 1000)


class DemoSlave:
    """The workload of one demo slave process on one link."""

    TICK = 0.05

    def __init__(self, link: SlaveLink, rng: random.Random, rate: float) -> None:
        self.link = link
        self.rng = rng
        self.rate = rate
        self.running: list[DemoTransaction] = []
        self.known_texts: set[tuple[int, str]] = set()
        self.gc_time = 0
        self.gc_count = 0
        self.gc_gen = [0, 0, 0]
        self.db_total = rng.randint(4, 10)
        # The first profile of a session shows every entry kind; later ones are a weighted mix.
        self.showcased = False

    def run(self, should_stop: Callable[[], bool]) -> None:
        """Sends until should_stop() is true; raises OSError when the link breaks."""
        mono = time.monotonic()
        # The first transaction of a session is short so a run of one second
        # already shows every command.
        self.begin(mono, duration=self.rng.uniform(0.15, 0.35))
        self.report(mono)
        next_report = mono + 1.0
        next_arrival = mono + self.rng.expovariate(self.rate)
        while not should_stop():
            time.sleep(self.TICK)
            mono = time.monotonic()
            while next_arrival <= mono:
                if len(self.running) < MAX_RUNNING:
                    self.begin(mono)
                next_arrival += self.rng.expovariate(self.rate)
            for tx in [t for t in self.running if t.elapsed_ms(mono) >= t.duration * 1000]:
                self.finish(tx, mono)
            if mono >= next_report:
                self.report(mono)
                next_report += 1.0

    def text(self, kind: int, value: str) -> int:
        """Registers a text the first time this slave uses it; returns its hash."""
        if (kind, value) not in self.known_texts:
            self.known_texts.add((kind, value))
            self.link.record_text(kind, value)
        return text_hash(value)

    def begin(self, mono: float, duration: float | None = None) -> None:
        rng = self.rng
        service, http_method, query = rng.choice(SERVICES)
        tx = DemoTransaction(
            txid=rng.randrange(1, 1 << 63),
            service=service,
            http_method=http_method,
            query=query,
            start_ms=now_ms(),
            start_mono=mono,
            duration=duration if duration is not None else min(8.0, 0.05 + rng.expovariate(1 / 0.9)),
            thread_id=139_900_000_000_000 + rng.randrange(1 << 20),
            client_address=f"10.{rng.randint(0, 3)}.{rng.randint(0, 255)}.{rng.randint(1, 254)}",
            wmonid=rng.randrange(1, 1 << 40),
            user=f"user{rng.randint(1, 5000)}",
            browser=rng.choice(BROWSERS),
            running_mode=rng.randint(0, 2),
            method=rng.choice(METHODS),
        )
        self.text(TEXT_SERVICE, service)
        self.text(TEXT_THREAD_NAME, f"Thread-{tx.thread_id % 1000}")
        self.link.start_transaction({"txid": tx.txid, "service": service})
        self.running.append(tx)

    def report(self, mono: float) -> None:
        """The once-a-second reports: running transactions and runtime metrics."""
        self.link.active_service([self.running_entry(tx, mono) for tx in self.running])
        rng = self.rng
        if rng.random() < 0.6:
            self.gc_count += 1
            pause = rng.randint(1, 25)
            self.gc_time += pause
            self.gc_gen[rng.choices((0, 1, 2), weights=(8, 3, 1))[0]] += pause
        active = min(self.db_total, len(self.running) + rng.randint(0, 1))
        self.link.record_metric(self.gc_time, self.gc_count, self.gc_gen, [self.db_total, active])

    def running_entry(self, tx: DemoTransaction, mono: float) -> dict:
        elapsed = tx.elapsed_ms(mono)
        progress = elapsed / max(1.0, tx.duration * 1000)
        sql_count = int(progress * 12)
        return {
            "service_hash": text_hash(tx.service),
            "txid": tx.txid,
            "wmonid": tx.wmonid,
            "elapsed": elapsed,
            "thread_id": tx.thread_id,
            "client_address": tx.client_address,
            "elapsed_cpu": elapsed // 3,
            "sql_count": sql_count,
            "fetch_count": sql_count // 2,
            "status_code": 0,
            "start_time": tx.start_ms,
            "running_mode": tx.running_mode,
            "running_hash": text_hash(tx.method),
            "running_time": elapsed // 2,
            # Details for the gateway's "active_detail" questions.
            "service_name": tx.service,
            "method": tx.http_method,
            "query": tx.query,
            "sql_time": sql_count * 3,
            "tx_count": int(progress * 2),
            "tx_time": int(progress * 2) * 40,
            "stack": f"File \"{tx.method.replace('.', '/')}.py\", line {12 + tx.thread_id % 300}",
        }

    def finish(self, tx: DemoTransaction, mono: float) -> None:
        self.running.remove(tx)
        profile = self.build_profile(tx, mono, every_kind=not self.showcased)
        self.showcased = True
        summary = self.summarize(tx, mono, profile)
        self.link.end_transaction(
            summary,
            {"txid": tx.txid, "service_hash": summary["service_hash"], "profiles": profile},
        )

    def summarize(self, tx: DemoTransaction, mono: float, profile: list[dict]) -> dict:
        def total(kind: int, key: str) -> int:
            return sum(e[key] for e in profile if e["type"] == kind)

        def count(kind: int) -> int:
            return sum(1 for e in profile if e["type"] == kind)

        elapsed = tx.elapsed_ms(mono)
        failed = any(e["type"] == DATA_ERROR for e in profile)
        return {
            "txid": tx.txid,
            "elapsed": elapsed,
            "elapsed_cpu": profile[0]["elapsed_cpu"],
            "end_time": tx.start_ms + elapsed,
            "sql_count": count(DATA_SQL_EXEC),
            "sql_time": total(DATA_SQL_EXEC, "elapsed_time"),
            "fetch_count": count(DATA_SQL_FETCH),
            "fetch_time": total(DATA_SQL_FETCH, "elapsed_time"),
            "external_call_count": count(DATA_TX_CALL),
            "external_call_time": total(DATA_TX_CALL, "elapsed_time"),
            "client_address": tx.client_address,
            "wmonid": tx.wmonid,
            "user_hash": self.text(TEXT_USER_ID, tx.user),
            "service_hash": text_hash(tx.service),
            "guid": uuid.uuid4().hex,
            "browser_info_hash": self.text(TEXT_BROWSER_INFO, tx.browser),
            "error_code": 500 if failed else 0,
        }

    def build_profile(self, tx: DemoTransaction, mono: float, every_kind: bool) -> list[dict]:
        """A call tree of 10-50 entries under one root method, optionally holding every kind."""
        rng = self.rng
        size = rng.randint(10, 50)
        kinds = list(PROFILE_KINDS) if every_kind else []
        mix_kinds, mix_weights = zip(*PROFILE_MIX)
        kinds += rng.choices(mix_kinds, weights=mix_weights, k=size - 1 - len(kinds))
        rng.shuffle(kinds)
        total_ms = max(1, tx.elapsed_ms(mono))
        step = total_ms / size
        cpu = rng.randint(0, 5000)
        root = self.header(DATA_METHOD, 0, -1, tx.start_ms, cpu, total_ms, total_ms // 3)
        root.update(self.method_content(tx.method))
        entries = [root]
        parents = [0]
        for index, kind in enumerate(kinds, start=1):
            start = tx.start_ms + int(index * step)
            elapsed = rng.randint(0, max(0, int(step)))
            entry = self.header(kind, index, rng.choice(parents), start, cpu + index, elapsed, elapsed // 4)
            entry.update(self.content(kind))
            entries.append(entry)
            if kind == DATA_METHOD:
                parents.append(index)
        return entries

    @staticmethod
    def header(kind: int, index: int, parent: int, start: int, start_cpu: int, elapsed: int, elapsed_cpu: int) -> dict:
        """The keys every profile entry has."""
        return {
            "type": kind,
            "index": index,
            "parent_index": parent,
            "start_time": start,
            "start_cpu": start_cpu,
            "elapsed_time": elapsed,
            "elapsed_cpu": elapsed_cpu,
        }

    def method_content(self, name: str) -> dict:
        return {"name_hash": self.text(TEXT_METHOD, name), "error_hash": 0}

    def content(self, kind: int) -> dict:
        """The keys of one entry kind, with realistic values."""
        rng = self.rng
        if kind == DATA_METHOD:
            return self.method_content(rng.choice(METHODS))
        if kind == DATA_SQL_EXEC:
            query, style, make_params = rng.choice(SQL_STATEMENTS)
            db, host, port = rng.choice(DATABASES)
            self.text(TEXT_DBC, f"{'mysql' if db == 24 else 'postgresql'}://{host}:{port}/shop")
            return {
                "query": query,
                "format": style,
                "params": make_params(rng),
                "db": db,
                "host": host,
                "port": port,
                "method": rng.choice((1, 2)),
                "error_hash": 0,
            }
        if kind == DATA_SQL_FETCH:
            return {"count": rng.randint(0, 200)}
        if kind == DATA_TX_CALL:
            protocol, host, port, url, desc = rng.choice(EXTERNAL_CALLS)
            return {
                "protocol": protocol,
                "host": host,
                "port": port,
                "text_hash": self.text(TEXT_TXCALL, url),
                "desc_hash": text_hash(desc),
                "error_hash": 0,
            }
        if kind == DATA_MESSAGE:
            return {"message": rng.choice(("cache miss: cart:88121", "retrying payment (1/3)", "template rendered"))}
        if kind == DATA_DB_MESSAGE:
            return {"message": rng.choice(("BEGIN", "COMMIT", "ROLLBACK", "")), "message_type": rng.randint(0, 3)}
        if kind == DATA_FILE:
            return {"name": rng.choice(("/srv/app/templates/order.html", "/tmp/report.csv")), "mode": rng.randint(0, 1)}
        if kind == DATA_SOCKET:
            host = rng.choice(("10.0.3.17", "10.0.3.18"))
            return {"host": host, "port": 6379, "local_port": rng.randint(40000, 60999)}
        if kind == DATA_ERROR:
            message = rng.choice(ERRORS)
            self.text(TEXT_EVENT_DETAIL_MSG, message)
            self.text(TEXT_STACK_TRACE, f"Traceback (most recent call last):\n  {message}")
            return {"error_type": rng.randint(1, 4), "error_hash": text_hash(message.split(":")[0])}
        raise ValueError(f"no content for profile kind {kind}")


class StopFlag:
    """Set by SIGINT/SIGTERM; each process (parent and children) has its own copy."""

    def __init__(self) -> None:
        self.stopped = False

    def set(self, *_: object) -> None:
        self.stopped = True


def _demo_child(path: str, rate: float, deadline: float | None, stop: StopFlag) -> int:
    """Body of one demo slave process: connects (retrying) and sends until told to stop."""
    rng = random.Random(os.getpid() ^ time.time_ns())

    def should_stop() -> bool:
        return stop.stopped or (deadline is not None and time.monotonic() >= deadline)

    reported_failure = False
    while not should_stop():
        try:
            link = SlaveLink(path)
        except OSError as err:
            if not reported_failure:
                say(f"demo slave {os.getpid()}: cannot connect to {path}: {err}; retrying")
                reported_failure = True
            _sleep_until(should_stop, 1.0)
            continue
        reported_failure = False
        try:
            DemoSlave(link, rng, rate).run(should_stop)
            link.disconnect()
        except OSError as err:
            say(f"demo slave {os.getpid()}: link lost: {err}; reconnecting")
            _sleep_until(should_stop, 1.0)
        finally:
            link.close()
    return 0


def _sleep_until(should_stop: Callable[[], bool], seconds: float) -> None:
    """Sleeps up to seconds in short steps, so a stop request is seen quickly."""
    end = time.monotonic() + seconds
    while not should_stop() and time.monotonic() < end:
        time.sleep(0.05)


def _fork_child(path: str, rate: float, deadline: float | None, stop: StopFlag) -> int:
    pid = os.fork()
    if pid != 0:
        return pid
    # Child: the inherited handlers set this process's own copy of the flag.
    status = 1
    try:
        status = _demo_child(path, rate, deadline, stop)
    except BaseException:  # noqa: BLE001 - report and leave, whatever it was
        traceback.print_exc()
    finally:
        sys.stderr.flush()
        os._exit(status)
    return 0  # not reached


def _reap(children: dict[int, int | None], block_seconds: float) -> None:
    """Collects exit statuses of the children that ended, waiting up to block_seconds."""
    end = time.monotonic() + block_seconds
    while True:
        for pid, status in children.items():
            if status is None:
                try:
                    done, raw = os.waitpid(pid, os.WNOHANG)
                except ChildProcessError:
                    done, raw = pid, 0
                if done == pid:
                    children[pid] = raw
        if all(s is not None for s in children.values()) or time.monotonic() >= end:
            return
        time.sleep(0.05)


def run_demo(args: argparse.Namespace) -> int:
    """The demo subcommand; returns the exit status."""
    stop = StopFlag()
    signal.signal(signal.SIGINT, stop.set)
    signal.signal(signal.SIGTERM, stop.set)
    deadline = time.monotonic() + args.seconds if args.seconds > 0 else None
    children: dict[int, int | None] = {}
    for _ in range(args.slaves):
        children[_fork_child(args.socket, args.rate, deadline, stop)] = None
    say(f"demo: started {args.slaves} slaves (pids {' '.join(map(str, children))}) on {args.socket}")
    while not stop.stopped and any(s is None for s in children.values()):
        if deadline is not None and time.monotonic() >= deadline + 2.0:
            break
        _reap(children, 0.0)
        time.sleep(0.1)
    # Children stop on their own at the deadline; on a signal, or if one hangs, tell them.
    _reap(children, 0.0 if stop.stopped else 1.0)
    for pid, status in children.items():
        if status is None:
            os.kill(pid, signal.SIGTERM)
    _reap(children, 5.0)
    for pid, status in children.items():
        if status is None:
            os.kill(pid, signal.SIGKILL)
    _reap(children, 5.0)
    failed = [pid for pid, s in children.items() if s is not None and os.waitstatus_to_exitcode(s) != 0]
    say(f"demo: stopped{' (failed slaves: ' + ' '.join(map(str, failed)) + ')' if failed else ''}")
    return 1 if failed else 0
