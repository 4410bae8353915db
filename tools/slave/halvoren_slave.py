#!/usr/bin/env python3
"""Slave client of the halvoren gateway: the worker side of the slave link.

A slave is a worker process of the monitored Python application. It connects
to the gateway's Unix socket, identifies itself with a handshake and then sends
commands. This module holds the link (`SlaveLink`), a line-driven client for
the integration tests (`drive`) and a load generator for the demo (`demo`).

Usage: python3 halvoren_slave.py drive --socket PATH [--pid N] [--version V] [--no-handshake]
       python3 halvoren_slave.py demo --socket PATH [--slaves N] [--seconds S] [--rate R]

Python 3.11, standard library only.
"""

from __future__ import annotations

import argparse
import json
import os
import random
import select
import signal
import socket
import sys
import threading
import time
import traceback
import uuid
import zlib
from dataclasses import dataclass, field
from typing import Any, BinaryIO, Callable, Iterable, TextIO

PROTOCOL_VERSION = 1
HANDSHAKE_NAME = "halvoren"
MAX_NAME_LENGTH = 255
# The gateway reads the parameter length as unsigned 32 bits but it is written
# as a signed 32-bit value, so a larger parameter cannot be framed.
MAX_PARAM_LENGTH = 0x7FFFFFFF
# Messages from the gateway are small; a larger length means a broken stream.
MAX_INCOMING_PARAM_LENGTH = 16 * 1024 * 1024
DISCONNECT_FRAME = b"\x00"

# Kinds of registered texts (the "type" of "record_text").
TEXT_METHOD = 1
TEXT_SQL = 2
TEXT_EVENT_DETAIL_MSG = 3
TEXT_SERVICE = 4
TEXT_TXCALL = 5
TEXT_BROWSER_INFO = 6
TEXT_THREAD_NAME = 7
TEXT_THREAD_STACK = 8
TEXT_USER_ID = 9
TEXT_DBC = 10
TEXT_STACK_TRACE = 11

# Kinds of profile entries (the "type" of a profile entry).
DATA_ERROR = 1
DATA_METHOD = 16
DATA_TX_CALL = 32
DATA_SQL_EXEC = 48
DATA_SQL_FETCH = 64
DATA_MESSAGE = 80
DATA_DB_MESSAGE = 96
DATA_FILE = 128
DATA_SOCKET = 144
PROFILE_KINDS = (
    DATA_ERROR,
    DATA_METHOD,
    DATA_TX_CALL,
    DATA_SQL_EXEC,
    DATA_SQL_FETCH,
    DATA_MESSAGE,
    DATA_DB_MESSAGE,
    DATA_FILE,
    DATA_SOCKET,
)

# Keys of the "active_detail" reply, in the order they are written; text keys
# default to "" and the others to 0 when the running entry lacks them.
DETAIL_KEYS = (
    "thread_id",
    "service_name",
    "elapsed",
    "method",
    "query",
    "txid",
    "sql_count",
    "sql_time",
    "tx_count",
    "tx_time",
    "fetch_count",
    "stack",
    "cpu_time",
    "start_time",
)
DETAIL_TEXT_KEYS = frozenset({"service_name", "method", "query", "stack"})
# A running entry reports its CPU time as "elapsed_cpu"; the reply calls it
# "cpu_time".
DETAIL_ALIASES = {"cpu_time": "elapsed_cpu"}

_U64_MASK = (1 << 64) - 1


# --- framing ---------------------------------------------------------------


def encode_param(param: Any) -> bytes:
    """Returns the parameter bytes: bytes and str as they are, anything else as compact JSON."""
    if isinstance(param, (bytes, bytearray, memoryview)):
        return bytes(param)
    if isinstance(param, str):
        return param.encode("utf-8")
    # NaN and infinities are not JSON: refuse them rather than send garbage.
    text = json.dumps(param, separators=(",", ":"), ensure_ascii=False, allow_nan=False)
    return text.encode("utf-8")


def encode_name(name: str | bytes) -> bytes:
    """Returns the command name bytes; raises ValueError for a name the frame cannot carry."""
    raw = name if isinstance(name, bytes) else name.encode("ascii")
    if len(raw) > MAX_NAME_LENGTH:
        raise ValueError(f"command name longer than {MAX_NAME_LENGTH} bytes")
    return raw


def encode_frame(name: str | bytes, param: Any) -> bytes:
    """Returns one whole message: name length (1 byte), name, parameter length (4 bytes BE), parameter."""
    raw_name = encode_name(name)
    body = encode_param(param)
    if len(body) > MAX_PARAM_LENGTH:
        raise ValueError(f"parameter longer than {MAX_PARAM_LENGTH} bytes")
    return bytes([len(raw_name)]) + raw_name + len(body).to_bytes(4, "big") + body


def decode_param(body: bytes) -> Any:
    """Returns the parsed JSON of a parameter, or its text when it is not JSON."""
    text = body.decode("utf-8", errors="replace")
    try:
        return json.loads(text)
    except ValueError:
        return text


class FrameError(Exception):
    """The peer's byte stream cannot be read as messages."""


class FrameReader:
    """Splits a byte stream into (name, parameter bytes) messages, whatever the chunking."""

    def __init__(self, max_param_length: int = MAX_INCOMING_PARAM_LENGTH) -> None:
        self._buffer = bytearray()
        self._max_param_length = max_param_length

    def feed(self, data: bytes) -> list[tuple[str, bytes]]:
        """Adds bytes; returns the messages completed by them. An empty name ends the stream."""
        self._buffer += data
        messages: list[tuple[str, bytes]] = []
        while True:
            message = self._take_one()
            if message is None:
                return messages
            messages.append(message)

    def pending(self) -> int:
        """Number of buffered bytes that do not yet form a whole message."""
        return len(self._buffer)

    def _take_one(self) -> tuple[str, bytes] | None:
        buf = self._buffer
        if not buf:
            return None
        name_length = buf[0]
        if name_length == 0:
            # A zero name length closes the link; nothing follows it.
            del buf[:1]
            return ("", b"")
        header = 1 + name_length + 4
        if len(buf) < header:
            return None
        param_length = int.from_bytes(buf[1 + name_length : header], "big")
        if param_length > self._max_param_length:
            raise FrameError(f"parameter length {param_length} too large")
        if len(buf) < header + param_length:
            return None
        name = bytes(buf[1 : 1 + name_length]).decode("latin-1")
        body = bytes(buf[header : header + param_length])
        del buf[: header + param_length]
        return (name, body)


# --- texts and details -------------------------------------------------------


def text_hash(text: str | bytes) -> int:
    """Hash under which the gateway knows a registered text: CRC-32 folded into signed 32 bits."""
    raw = text.encode("utf-8") if isinstance(text, str) else text
    crc = zlib.crc32(raw) & 0xFFFFFFFF
    return crc if crc <= 0x7FFFFFFF else -(crc - 0x80000000)


def same_txid(a: Any, b: Any) -> bool:
    """True when two transaction ids are the same 64 bits (the gateway sends them signed)."""
    if isinstance(a, bool) or isinstance(b, bool):
        return False
    if not isinstance(a, int) or not isinstance(b, int):
        return False
    return (a & _U64_MASK) == (b & _U64_MASK)


def find_running(running: Iterable[Any], txid: Any) -> dict | None:
    """Returns the first running entry (a dict) with this transaction id, or None."""
    for entry in running:
        if isinstance(entry, dict) and same_txid(entry.get("txid"), txid):
            return entry
    return None


def build_detail(running: Iterable[Any], txid: Any, request_id: Any) -> dict:
    """Builds the "active_detail" reply for one request.

    The figures come from the running entry with this txid; a txid that is not
    running still gets a reply, with zero figures, so that the request is
    answered. "txid" and "request_id" are quoted back as the gateway sent them.
    """
    entry = find_running(running, txid) or {}
    detail: dict[str, Any] = {}
    for key in DETAIL_KEYS:
        value = entry.get(key)
        if value is None and key in DETAIL_ALIASES:
            value = entry.get(DETAIL_ALIASES[key])
        if value is None:
            value = "" if key in DETAIL_TEXT_KEYS else 0
        detail[key] = value
    detail["txid"] = txid if isinstance(txid, int) else 0
    detail["request_id"] = request_id if isinstance(request_id, int) else 0
    return detail


# --- the link ----------------------------------------------------------------

MessageCallback = Callable[[str, Any], None]
ReplyCallback = Callable[[int, int], None]
ClosedCallback = Callable[[], None]
ErrorCallback = Callable[[str], None]


class LinkClosed(OSError):
    """A send on a link that was closed locally."""


class SlaveLink:
    """One slave's connection to the gateway.

    Sends are thread-safe: a whole message is written under one lock, so the
    reader thread's automatic "active_detail" replies never interleave with
    the caller's commands. The reader thread starts after the handshake and
    reports through the optional callbacks, which run on that thread.
    """

    POLL_SECONDS = 0.2

    def __init__(
        self,
        path: str,
        *,
        pid: int | None = None,
        version: int = PROTOCOL_VERSION,
        handshake: bool = True,
        start_reader: bool = True,
        timeout: float = 5.0,
        on_message: MessageCallback | None = None,
        on_reply: ReplyCallback | None = None,
        on_closed: ClosedCallback | None = None,
        on_error: ErrorCallback | None = None,
    ) -> None:
        """Connects to the socket at path, handshakes and starts the reader (each unless told not to).

        Raises OSError when the socket cannot be reached or the handshake cannot be sent.
        """
        self._send_lock = threading.Lock()
        self._state_lock = threading.Lock()
        self._running: list[Any] = []
        self._closing = threading.Event()
        self._on_message = on_message
        self._on_reply = on_reply
        self._on_closed = on_closed
        self._on_error = on_error
        self._sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._sock.settimeout(timeout)
        try:
            self._sock.connect(path)
            if handshake:
                self.handshake(pid=os.getpid() if pid is None else pid, version=version)
        except BaseException:
            self._sock.close()
            raise
        self._reader = threading.Thread(target=self._read_loop, name="slave-link-reader", daemon=True)
        if start_reader:
            self.start_reader()

    def start_reader(self) -> None:
        """Starts reading the gateway's messages (and answering them); idempotent."""
        if self._reader.ident is None:
            self._reader.start()

    # -- sending --

    def send(self, name: str | bytes, param: Any) -> None:
        """Sends one command; param is JSON-able, or bytes/str sent as they are."""
        self.send_raw(encode_frame(name, param))

    def send_raw(self, data: bytes) -> None:
        """Writes bytes as they are, under the send lock."""
        if self._closing.is_set():
            raise LinkClosed("link closed")
        with self._send_lock:
            self._sock.sendall(data)

    def handshake(self, pid: int, version: int = PROTOCOL_VERSION) -> None:
        """Sends the handshake, the first message of every connection."""
        self.send(HANDSHAKE_NAME, {"version": version, "pid": pid})

    def record_text(self, type: int, text: str) -> None:  # noqa: A002 - the key's name
        """Registers a text of the given kind with the gateway."""
        self.send("record_text", {"type": type, "text": text})

    def start_transaction(self, param: Any = None) -> None:
        """Reports the arrival of a transaction; the gateway ignores the parameter's content."""
        self.send("start_transaction", {} if param is None else param)

    def active_service(self, services: list[Any]) -> None:
        """Reports the running transactions, which replace the previous list.

        The list is kept (as a copy) to answer the gateway's "active_detail"
        questions. Entries may carry the detail keys of those answers
        ("service_name", "method", "query", "stack", "sql_time", "tx_count",
        "tx_time"); the gateway ignores them in this command.
        """
        snapshot = [dict(e) if isinstance(e, dict) else e for e in services]
        frame = encode_frame("active_service", {"active_services": snapshot})
        with self._state_lock:
            self._running = snapshot
        self.send_raw(frame)

    def running(self) -> list[Any]:
        """The last list sent with active_service."""
        with self._state_lock:
            return list(self._running)

    def record_metric(
        self, gc_time: int, gc_count: int, gc_gen_time: list[int], db_connection: list[int]
    ) -> None:
        """Reports GC figures and the database connection counts [total, active]."""
        self.send(
            "record_metric",
            {
                "gc_time": gc_time,
                "gc_count": gc_count,
                "gc_gen_time": list(gc_gen_time),
                "db_connection": list(db_connection),
            },
        )

    def end_transaction(self, transaction: dict, profiler: dict) -> None:
        """Reports a finished transaction: its summary and its call profile."""
        self.send("end_transaction", {"transaction": transaction, "profiler": profiler})

    def active_detail(self, reply: dict) -> None:
        """Sends an "active_detail" reply; it must hold the "request_id" being answered."""
        self.send("active_detail", reply)

    def disconnect(self) -> None:
        """Tells the gateway the slave is leaving: a zero name length, no parameter."""
        self.send_raw(DISCONNECT_FRAME)

    def close(self) -> None:
        """Closes the socket and stops the reader; safe to call more than once."""
        if self._closing.is_set():
            return
        self._closing.set()
        try:
            self._sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        if self._reader.ident is not None and threading.current_thread() is not self._reader:
            self._reader.join(timeout=2.0)
        self._sock.close()

    def __enter__(self) -> SlaveLink:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    @property
    def closed(self) -> bool:
        return self._closing.is_set()

    # -- reading --

    def _read_loop(self) -> None:
        """Reads the gateway's messages until it closes the link or close() is called."""
        frames = FrameReader()
        try:
            while not self._closing.is_set():
                ready, _, _ = select.select([self._sock], [], [], self.POLL_SECONDS)
                if not ready:
                    continue
                data = self._sock.recv(65536)
                if not data:
                    self._report_closed()
                    return
                for name, body in frames.feed(data):
                    if name == "":
                        self._report_closed()
                        return
                    self._handle_message(name, body)
        except (OSError, ValueError, FrameError) as err:
            # A local close() makes the socket fail under the reader; that is no error.
            if not self._closing.is_set():
                self._report_error(f"read failed: {err}")

    def _handle_message(self, name: str, body: bytes) -> None:
        param = decode_param(body)
        if self._on_message is not None:
            self._on_message(name, param)
        if name == "active_detail":
            self._answer_detail(param)

    def _answer_detail(self, request: Any) -> None:
        """Answers the gateway's question about one running transaction."""
        if not isinstance(request, dict):
            self._report_error("active_detail request is not a JSON object; not answered")
            return
        detail = build_detail(self.running(), request.get("txid"), request.get("request_id"))
        try:
            self.active_detail(detail)
        except (OSError, ValueError) as err:
            self._report_error(f"active_detail reply failed: {err}")
            return
        if self._on_reply is not None:
            self._on_reply(detail["request_id"], detail["txid"])

    def _report_closed(self) -> None:
        if not self._closing.is_set() and self._on_closed is not None:
            self._on_closed()

    def _report_error(self, message: str) -> None:
        if self._on_error is not None:
            self._on_error(message)


# --- drive: a line-driven client for the integration tests -------------------


class EventPrinter:
    """Writes one compact JSON object a line and flushes it; shared by both threads."""

    def __init__(self, out: TextIO) -> None:
        self._out = out
        self._lock = threading.Lock()

    def emit(self, event: str, **fields: Any) -> None:
        line = json.dumps({"event": event, **fields}, separators=(",", ":"), ensure_ascii=False)
        with self._lock:
            self._out.write(line + "\n")
            self._out.flush()

    def error(self, message: str) -> None:
        self.emit("error", message=message)


def _strip_line_end(line: bytes) -> bytes:
    if line.endswith(b"\n"):
        line = line[:-1]
    if line.endswith(b"\r"):
        line = line[:-1]
    return line


class DriveSession:
    """Carries out drive's stdin verbs on one link."""

    def __init__(self, link: SlaveLink, events: EventPrinter) -> None:
        self._link = link
        self._events = events

    def run(self, lines: BinaryIO) -> None:
        """Reads verbs until "quit" or the end of input."""
        for raw in lines:
            line = _strip_line_end(raw)
            if not line.strip():
                continue
            if not self.execute(line):
                return

    def execute(self, line: bytes) -> bool:
        """Carries out one line; returns False for "quit"."""
        verb, _, rest = line.partition(b" ")
        try:
            return self._dispatch(verb, rest)
        except (OSError, ValueError) as err:
            self._events.error(f"{verb.decode('utf-8', 'replace')} failed: {err}")
            return True

    def _dispatch(self, verb: bytes, rest: bytes) -> bool:
        if verb == b"quit":
            return False
        if verb == b"send":
            self._send(rest)
        elif verb == b"running":
            self._running(rest)
        elif verb == b"raw":
            self._link.send_raw(bytes.fromhex(rest.decode("ascii")))
        elif verb == b"bye":
            self._link.disconnect()
        elif verb == b"close":
            self._link.close()
        else:
            self._events.error(f"unknown command: {(verb + b' ' + rest).decode('utf-8', 'replace').strip()}")
        return True

    def _send(self, rest: bytes) -> None:
        # "send NAME REST": the parameter is everything after the blank that ends NAME.
        name, _, param = rest.partition(b" ")
        if not name:
            raise ValueError("usage: send NAME [PARAMETER]")
        self._link.send(name, param)

    def _running(self, rest: bytes) -> None:
        services = json.loads(rest.decode("utf-8"))
        if not isinstance(services, list):
            raise ValueError("running needs a JSON array")
        self._link.active_service(services)


def run_drive(args: argparse.Namespace, stdin: BinaryIO, stdout: TextIO) -> int:
    """The drive subcommand; returns the exit status."""
    events = EventPrinter(stdout)
    try:
        link = SlaveLink(
            args.socket,
            handshake=False,
            start_reader=False,
            on_message=lambda name, param: events.emit("received", name=name, param=param),
            on_reply=lambda request_id, txid: events.emit("replied", request_id=request_id, txid=txid),
            on_closed=lambda: events.emit("disconnected"),
            on_error=events.error,
        )
    except OSError as err:
        events.error(f"cannot connect to {args.socket}: {err}")
        return 1
    # Handshake and reader come after "connected", so the events keep their order.
    events.emit("connected")
    try:
        if not args.no_handshake:
            link.handshake(pid=os.getpid() if args.pid is None else args.pid, version=args.version)
            events.emit("handshake")
        link.start_reader()
        DriveSession(link, events).run(stdin)
    except OSError as err:
        events.error(f"handshake failed: {err}")
    finally:
        link.close()
    return 0


# --- demo: several slave processes with a realistic load ---------------------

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
                print(f"demo slave {os.getpid()}: cannot connect to {path}: {err}; retrying", file=sys.stderr)
                reported_failure = True
            _sleep_until(should_stop, 1.0)
            continue
        reported_failure = False
        try:
            DemoSlave(link, rng, rate).run(should_stop)
            link.disconnect()
        except OSError as err:
            print(f"demo slave {os.getpid()}: link lost: {err}; reconnecting", file=sys.stderr)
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
    print(f"demo: started {args.slaves} slaves (pids {' '.join(map(str, children))}) on {args.socket}", file=sys.stderr)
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
    print(f"demo: stopped{' (failed slaves: ' + ' '.join(map(str, failed)) + ')' if failed else ''}", file=sys.stderr)
    return 1 if failed else 0


# --- command line ------------------------------------------------------------


def _positive_int(text: str) -> int:
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError("must be at least 1")
    return value


def _positive_float(text: str) -> float:
    value = float(text)
    if not value > 0:
        raise argparse.ArgumentTypeError("must be greater than 0")
    return value


def _non_negative_float(text: str) -> float:
    value = float(text)
    if not value >= 0:
        raise argparse.ArgumentTypeError("must be 0 or more")
    return value


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="halvoren_slave.py", description="Slave client of the halvoren gateway.")
    sub = parser.add_subparsers(dest="command", required=True)

    drive = sub.add_parser("drive", help="one slave driven by stdin lines, events as JSON lines on stdout")
    drive.add_argument("--socket", required=True, help="the gateway's slave socket")
    drive.add_argument("--pid", type=int, default=None, help="pid in the handshake (default: own pid)")
    drive.add_argument("--version", type=int, default=PROTOCOL_VERSION, help="protocol version in the handshake")
    drive.add_argument("--no-handshake", action="store_true", help="connect without sending the handshake")

    demo = sub.add_parser("demo", help="several slave processes sending a realistic load")
    demo.add_argument("--socket", required=True, help="the gateway's slave socket")
    demo.add_argument("--slaves", type=_positive_int, default=4, help="number of slave processes (default 4)")
    demo.add_argument("--seconds", type=_non_negative_float, default=0.0, help="run time, 0 for until stopped")
    demo.add_argument("--rate", type=_positive_float, default=4.0, help="transaction arrivals per second per slave")
    return parser


def main(argv: list[str] | None = None) -> int:
    args = build_parser().parse_args(argv)
    if args.command == "drive":
        return run_drive(args, sys.stdin.buffer, sys.stdout)
    return run_demo(args)


if __name__ == "__main__":
    sys.exit(main())
