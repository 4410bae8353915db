"""Tests of the slave client against a fake gateway (a Unix socket server in a temp dir).

Every socket operation has a timeout and every wait is bounded, so a fault
shows as a failed assertion, never as a hang.
"""

from __future__ import annotations

import json
import os
import queue
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from typing import Any

sys.dont_write_bytecode = True
import halvoren_slave as hs  # noqa: E402

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "halvoren_slave.py")
WAIT = 5.0  # upper bound of every single wait; the tests normally take milliseconds
CHILD_ENV = {**os.environ, "PYTHONDONTWRITEBYTECODE": "1"}

# The gateway's question for txid 5 and request id 9: 43 bytes.
DETAIL_REQUEST_5_9 = b"\x0dactive_detail" + b"\x00\x00\x00\x19" + b'{"txid":5,"request_id":9}'


def frame(name: bytes, body: bytes) -> bytes:
    """A message built independently of the module under test."""
    return bytes([len(name)]) + name + struct.pack(">I", len(body)) + body


def parse_frames(data: bytes) -> tuple[list[tuple[bytes, bytes]], bytes]:
    """Splits whole messages off data; returns them and the incomplete rest."""
    messages = []
    pos = 0
    while pos < len(data):
        n = data[pos]
        if n == 0:
            messages.append((b"", b""))
            pos += 1
            continue
        if len(data) < pos + 1 + n + 4:
            break
        (length,) = struct.unpack(">I", data[pos + 1 + n : pos + 5 + n])
        end = pos + 5 + n + length
        if len(data) < end:
            break
        messages.append((data[pos + 1 : pos + 1 + n], data[pos + 5 + n : end]))
        pos = end
    return messages, data[pos:]


class GatewayConn:
    """One accepted slave connection: records every byte and message, can write back."""

    def __init__(self, sock: socket.socket) -> None:
        self.sock = sock
        self.sock.settimeout(WAIT)
        self.raw = bytearray()
        self.messages: queue.Queue[tuple[bytes, bytes]] = queue.Queue()
        self.all_messages: list[tuple[bytes, bytes]] = []
        self.eof = threading.Event()
        self._stop = threading.Event()
        self._lock = threading.Lock()
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self) -> None:
        pending = b""
        try:
            while not self._stop.is_set():
                ready, _, _ = select.select([self.sock], [], [], 0.05)
                if not ready:
                    continue
                data = self.sock.recv(65536)
                if not data:
                    break
                with self._lock:
                    self.raw += data
                done, pending = parse_frames(pending + data)
                for message in done:
                    self.all_messages.append(message)
                    self.messages.put(message)
        except OSError:
            pass
        self.eof.set()

    def next_message(self, timeout: float = WAIT) -> tuple[bytes, bytes]:
        return self.messages.get(timeout=timeout)

    def next_json(self, timeout: float = WAIT) -> tuple[bytes, Any]:
        name, body = self.next_message(timeout)
        return name, json.loads(body)

    def wait_raw(self, size: int, timeout: float = WAIT) -> bytes:
        """Waits until at least size bytes arrived; returns all bytes so far."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            with self._lock:
                if len(self.raw) >= size:
                    return bytes(self.raw)
            time.sleep(0.005)
        with self._lock:
            return bytes(self.raw)

    def send(self, data: bytes) -> None:
        self.sock.sendall(data)

    def close(self) -> None:
        self._stop.set()
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._thread.join(timeout=WAIT)
        self.sock.close()


class FakeGateway:
    """A Unix socket server in a temp dir that accepts slaves."""

    def __init__(self) -> None:
        self.dir = tempfile.mkdtemp(prefix="hvslave")
        self.path = os.path.join(self.dir, "gw.sock")
        self.server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.server.bind(self.path)
        self.server.listen(16)
        self.server.settimeout(0.05)
        self.accepted: queue.Queue[GatewayConn] = queue.Queue()
        self.conns: list[GatewayConn] = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._accept, daemon=True)
        self._thread.start()

    def _accept(self) -> None:
        while not self._stop.is_set():
            try:
                sock, _ = self.server.accept()
            except (socket.timeout, OSError):
                continue
            conn = GatewayConn(sock)
            self.conns.append(conn)
            self.accepted.put(conn)

    def accept(self, timeout: float = WAIT) -> GatewayConn:
        return self.accepted.get(timeout=timeout)

    def close(self) -> None:
        self._stop.set()
        self._thread.join(timeout=WAIT)
        self.server.close()
        for conn in self.conns:
            conn.close()
        shutil.rmtree(self.dir, ignore_errors=True)


class GatewayTestCase(unittest.TestCase):
    def setUp(self) -> None:
        self.gateway = FakeGateway()
        self.addCleanup(self.gateway.close)

    def link(self, **kwargs: Any) -> hs.SlaveLink:
        link = hs.SlaveLink(self.gateway.path, timeout=WAIT, **kwargs)
        self.addCleanup(link.close)
        return link


# --- framing -----------------------------------------------------------------


class FramingTest(unittest.TestCase):
    def test_encode_frame_bytes(self) -> None:
        cases = [
            ("json object, compact", "record_text", {"type": 4, "text": "svc"},
             b"\x0brecord_text\x00\x00\x00\x17" + b'{"type":4,"text":"svc"}'),
            ("empty object", "start_transaction", {}, b"\x11start_transaction\x00\x00\x00\x02{}"),
            ("bytes as they are", "x", b"not json", b"\x01x\x00\x00\x00\x08not json"),
            ("str as it is", "x", '{"a": 1}', b'\x01x\x00\x00\x00\x08{"a": 1}'),
            ("empty parameter", "x", b"", b"\x01x\x00\x00\x00\x00"),
            ("utf-8 counted in bytes", "t", {"s": "\u00e9"}, b"\x01t\x00\x00\x00\x0a" + '{"s":"\u00e9"}'.encode()),
            ("bytes name", b"ab", [1, 2], b"\x02ab\x00\x00\x00\x05[1,2]"),
            ("gateway's detail question", "active_detail", {"txid": 5, "request_id": 9}, DETAIL_REQUEST_5_9),
        ]
        for label, name, param, expected in cases:
            with self.subTest(label):
                self.assertEqual(hs.encode_frame(name, param), expected)
        self.assertEqual(len(DETAIL_REQUEST_5_9), 43)

    def test_encode_frame_refuses(self) -> None:
        cases = [
            ("name of 256 bytes", "n" * 256, {}, "command name longer than 255 bytes"),
            ("NaN is no JSON", "x", {"v": float("nan")}, "Out of range float values are not JSON compliant"),
        ]
        for label, name, param, message in cases:
            with self.subTest(label), self.assertRaisesRegex(ValueError, message):
                hs.encode_frame(name, param)
        with self.assertRaises(UnicodeEncodeError):
            hs.encode_frame("n\u00e9", {})
        self.assertEqual(hs.encode_frame("n" * 255, b"")[0], 255)

    def test_frame_reader_any_chunking(self) -> None:
        stream = DETAIL_REQUEST_5_9 + frame(b"other", b"") + frame(b"x", b"[1]") + b"\x00"
        expected = [("active_detail", b'{"txid":5,"request_id":9}'), ("other", b""), ("x", b"[1]"), ("", b"")]
        for chunk in (1, 2, 7, 43, len(stream)):
            with self.subTest(chunk=chunk):
                reader = hs.FrameReader()
                got = []
                for i in range(0, len(stream), chunk):
                    got += reader.feed(stream[i : i + chunk])
                self.assertEqual(got, expected)
                self.assertEqual(reader.pending(), 0)

    def test_frame_reader_keeps_partial_message(self) -> None:
        reader = hs.FrameReader()
        self.assertEqual(reader.feed(DETAIL_REQUEST_5_9[:-1]), [])
        self.assertEqual(reader.pending(), 42)
        self.assertEqual(reader.feed(DETAIL_REQUEST_5_9[-1:]), [("active_detail", b'{"txid":5,"request_id":9}')])

    def test_frame_reader_refuses_huge_length(self) -> None:
        reader = hs.FrameReader(max_param_length=10)
        with self.assertRaisesRegex(hs.FrameError, "parameter length 11 too large"):
            reader.feed(b"\x01x\x00\x00\x00\x0b")

    def test_decode_param(self) -> None:
        cases = [(b'{"a":1}', {"a": 1}), (b"[1,2]", [1, 2]), (b"not json", "not json"), (b"", ""),
                 (b"\xff", "\ufffd")]
        for body, expected in cases:
            with self.subTest(body=body):
                self.assertEqual(hs.decode_param(body), expected)

    def test_text_hash(self) -> None:
        cases = [("abc", 891568578), ("a", -1756872259), ("", 0), (b"abc", 891568578)]
        for text, expected in cases:
            with self.subTest(text=text):
                self.assertEqual(hs.text_hash(text), expected)


# --- the link on the wire ------------------------------------------------------


class LinkWireTest(GatewayTestCase):
    def test_handshake_bytes(self) -> None:
        cases = [
            ("default version", {"pid": 1234}, b'\x08halvoren\x00\x00\x00\x18{"version":1,"pid":1234}'),
            ("other version", {"pid": 7, "version": 2}, frame(b"halvoren", b'{"version":2,"pid":7}')),
        ]
        for label, kwargs, expected in cases:
            with self.subTest(label):
                link = self.link(**kwargs)
                conn = self.gateway.accept()
                self.assertEqual(conn.wait_raw(len(expected)), expected)
                link.close()
                self.assertTrue(conn.eof.wait(WAIT))
                self.assertEqual(bytes(conn.raw), expected)

    def test_default_pid_is_own_pid(self) -> None:
        self.link()
        name, param = self.gateway.accept().next_json()
        self.assertEqual((name, param), (b"halvoren", {"version": 1, "pid": os.getpid()}))

    def test_no_handshake_sends_nothing_first(self) -> None:
        link = self.link(handshake=False)
        conn = self.gateway.accept()
        link.send("x", b"1")
        self.assertEqual(conn.wait_raw(7), b"\x01x\x00\x00\x00\x011")

    def test_command_bytes(self) -> None:
        transaction = {"txid": 3, "elapsed": 10}
        profiler = {"txid": 3, "service_hash": -5, "profiles": []}
        cases = [
            ("record_text", lambda l: l.record_text(4, "svc"),
             b"\x0brecord_text\x00\x00\x00\x17" + b'{"type":4,"text":"svc"}'),
            ("start_transaction without parameter", lambda l: l.start_transaction(),
             b"\x11start_transaction\x00\x00\x00\x02{}"),
            ("start_transaction with parameter", lambda l: l.start_transaction([1, 2]),
             frame(b"start_transaction", b"[1,2]")),
            ("active_service", lambda l: l.active_service([{"txid": 5, "elapsed": 1}]),
             frame(b"active_service", b'{"active_services":[{"txid":5,"elapsed":1}]}')),
            ("active_service empty", lambda l: l.active_service([]),
             frame(b"active_service", b'{"active_services":[]}')),
            ("record_metric", lambda l: l.record_metric(1, 2, [3, 4], [5, 6]),
             b"\x0drecord_metric\x00\x00\x00\x44"
             + b'{"gc_time":1,"gc_count":2,"gc_gen_time":[3,4],"db_connection":[5,6]}'),
            ("end_transaction", lambda l: l.end_transaction(transaction, profiler),
             frame(b"end_transaction",
                   b'{"transaction":{"txid":3,"elapsed":10},"profiler":{"txid":3,"service_hash":-5,"profiles":[]}}')),
            ("active_detail", lambda l: l.active_detail({"txid": 5, "request_id": 9}),
             frame(b"active_detail", b'{"txid":5,"request_id":9}')),
            ("send raw parameter", lambda l: l.send("end_transaction", b"{broken"),
             frame(b"end_transaction", b"{broken")),
            ("disconnect", lambda l: l.disconnect(), b"\x00"),
        ]
        link = self.link(pid=1)
        conn = self.gateway.accept()
        offset = len(conn.wait_raw(len(frame(b"halvoren", b'{"version":1,"pid":1}'))))
        for label, call, expected in cases:
            with self.subTest(label):
                call(link)
                got = conn.wait_raw(offset + len(expected))
                self.assertEqual(got[offset:], expected)
                offset += len(expected)

    def test_send_after_close_fails(self) -> None:
        link = self.link()
        link.close()
        link.close()  # a second close is harmless
        with self.assertRaisesRegex(hs.LinkClosed, "link closed"):
            link.record_text(1, "x")

    def test_connect_failure_raises(self) -> None:
        with self.assertRaises(FileNotFoundError):
            hs.SlaveLink(os.path.join(self.gateway.dir, "missing.sock"), timeout=WAIT)


# --- automatic active_detail replies ----------------------------------------------


RUNNING = [
    {"txid": 4, "thread_id": 40, "elapsed": 400},
    {"txid": 5, "thread_id": 77, "elapsed": 12, "elapsed_cpu": 3, "sql_count": 2, "fetch_count": 1,
     "start_time": 1700000000000, "service_hash": 99, "service_name": "/orders", "method": "GET",
     "query": "page=2", "sql_time": 8, "tx_count": 1, "tx_time": 30, "stack": "frame"},
]


def detail(**values: Any) -> dict:
    """A reply with every key zero or empty except the given ones, in wire order."""
    base = {key: ("" if key in hs.DETAIL_TEXT_KEYS else 0) for key in hs.DETAIL_KEYS}
    base.update(values)
    base["request_id"] = values.get("request_id", 0)
    return base


class BuildDetailTest(unittest.TestCase):
    def test_cases(self) -> None:
        big = (1 << 63) + 5
        cases = [
            ("figures of the running entry, cpu_time from elapsed_cpu", RUNNING, 5, 9,
             detail(thread_id=77, service_name="/orders", elapsed=12, method="GET", query="page=2", txid=5,
                    sql_count=2, sql_time=8, tx_count=1, tx_time=30, fetch_count=1, stack="frame", cpu_time=3,
                    start_time=1700000000000, request_id=9)),
            ("first match of two", RUNNING + [{"txid": 4, "thread_id": 41}], 4, 1,
             detail(thread_id=40, elapsed=400, txid=4, request_id=1)),
            ("txid not running: zero figures, ids quoted back", RUNNING, 6, 17, detail(txid=6, request_id=17)),
            ("empty list", [], 5, 2, detail(txid=5, request_id=2)),
            ("signed txid from the gateway matches the unsigned one", [{"txid": big, "thread_id": 8}],
             big - (1 << 64), 3, detail(thread_id=8, txid=big - (1 << 64), request_id=3)),
            ("entries that are not objects are skipped", [7, None, {"txid": 5, "elapsed": 1}], 5, 4,
             detail(elapsed=1, txid=5, request_id=4)),
            ("explicit cpu_time wins over elapsed_cpu", [{"txid": 1, "cpu_time": 9, "elapsed_cpu": 2}], 1, 5,
             detail(cpu_time=9, txid=1, request_id=5)),
            ("missing ids read as 0", RUNNING, None, None, detail()),
        ]
        for label, running, txid, request_id, expected in cases:
            with self.subTest(label):
                got = hs.build_detail(running, txid, request_id)
                self.assertEqual(got, expected)
                self.assertEqual(list(got), list(hs.DETAIL_KEYS) + ["request_id"])


class AutoReplyTest(GatewayTestCase):
    def setUp(self) -> None:
        super().setUp()
        self.events: queue.Queue[tuple[str, Any]] = queue.Queue()
        self.slave = self.link(
            pid=5,
            on_message=lambda name, param: self.events.put(("message", (name, param))),
            on_reply=lambda request_id, txid: self.events.put(("reply", (request_id, txid))),
            on_closed=lambda: self.events.put(("closed", None)),
            on_error=lambda message: self.events.put(("error", message)),
        )
        self.conn = self.gateway.accept()
        self.assertEqual(self.conn.next_message()[0], b"halvoren")

    def event(self) -> tuple[str, Any]:
        return self.events.get(timeout=WAIT)

    def test_reply_quotes_request_id_and_takes_details_from_running_list(self) -> None:
        self.slave.active_service(RUNNING)
        self.assertEqual(self.conn.next_message()[0], b"active_service")
        self.conn.send(DETAIL_REQUEST_5_9)
        name, reply = self.conn.next_json()
        self.assertEqual(name, b"active_detail")
        self.assertEqual(reply, hs.build_detail(RUNNING, 5, 9))
        self.assertEqual((reply["request_id"], reply["thread_id"], reply["cpu_time"]), (9, 77, 3))
        self.assertEqual(self.event(), ("message", ("active_detail", {"txid": 5, "request_id": 9})))
        self.assertEqual(self.event(), ("reply", (9, 5)))

    def test_reply_uses_last_list_sent(self) -> None:
        self.slave.active_service(RUNNING)
        self.slave.active_service([{"txid": 5, "thread_id": 1234}])
        self.conn.send(DETAIL_REQUEST_5_9)
        names = [self.conn.next_message()[0] for _ in range(2)]
        self.assertEqual(names, [b"active_service", b"active_service"])
        name, reply = self.conn.next_json()
        self.assertEqual((name, reply["thread_id"], reply["elapsed"]), (b"active_detail", 1234, 0))

    def test_reply_for_txid_not_running(self) -> None:
        self.conn.send(frame(b"active_detail", b'{"txid":42,"request_id":3}'))
        name, reply = self.conn.next_json()
        self.assertEqual((name, reply), (b"active_detail", detail(txid=42, request_id=3)))

    def test_unreadable_request_is_not_answered_and_link_goes_on(self) -> None:
        self.conn.send(frame(b"active_detail", b"{broken") + frame(b"active_detail", b'{"txid":1,"request_id":2}'))
        self.assertEqual(self.event(), ("message", ("active_detail", "{broken")))
        self.assertEqual(self.event(), ("error", "active_detail request is not a JSON object; not answered"))
        name, reply = self.conn.next_json()
        self.assertEqual((name, reply["request_id"], reply["txid"]), (b"active_detail", 2, 1))

    def test_other_gateway_messages_are_reported_not_answered(self) -> None:
        self.conn.send(frame(b"hello", b"[1]") + DETAIL_REQUEST_5_9)
        self.assertEqual(self.event(), ("message", ("hello", [1])))
        self.assertEqual(self.event()[0], "message")
        # The only answer is the one to active_detail.
        self.assertEqual(self.conn.next_message()[0], b"active_detail")
        self.assertTrue(self.conn.messages.empty())

    def test_request_arriving_byte_by_byte(self) -> None:
        for byte in DETAIL_REQUEST_5_9:
            self.conn.send(bytes([byte]))
        name, reply = self.conn.next_json()
        self.assertEqual((name, reply["request_id"]), (b"active_detail", 9))

    def test_gateway_close_is_reported(self) -> None:
        self.conn.close()
        self.assertEqual(self.event(), ("closed", None))

    def test_local_close_is_not_reported(self) -> None:
        self.slave.close()
        self.assertTrue(self.conn.eof.wait(WAIT))
        self.assertTrue(self.events.empty())


class ConcurrencyTest(GatewayTestCase):
    def test_replies_never_interleave_with_sends(self) -> None:
        sends, requests = 300, 100
        slave = self.link(pid=1)
        conn = self.gateway.accept()
        slave.active_service([{"txid": 5, "stack": "x" * 5000}])

        def ask() -> None:
            for i in range(requests):
                conn.send(frame(b"active_detail", json.dumps({"txid": 5, "request_id": i + 1}).encode()))

        asker = threading.Thread(target=ask, daemon=True)
        asker.start()
        for i in range(sends):
            slave.record_text(1, f"method-{i}-" + "y" * 3000)
        asker.join(timeout=WAIT)
        expected = 1 + 1 + sends + requests
        end = time.monotonic() + WAIT
        while len(conn.all_messages) < expected and time.monotonic() < end:
            time.sleep(0.01)
        messages = conn.all_messages
        self.assertEqual(len(messages), expected)
        texts = [json.loads(b)["text"] for n, b in messages if n == b"record_text"]
        self.assertEqual(texts, [f"method-{i}-" + "y" * 3000 for i in range(sends)])
        replies = [json.loads(b) for n, b in messages if n == b"active_detail"]
        self.assertEqual([r["request_id"] for r in replies], list(range(1, requests + 1)))
        self.assertTrue(all(r["stack"] == "x" * 5000 for r in replies))


# --- drive ----------------------------------------------------------------------


class DriveProcess:
    """The drive subcommand in a child process, with its stdout events in a queue."""

    def __init__(self, *args: str) -> None:
        self.proc = subprocess.Popen(
            [sys.executable, SCRIPT, "drive", *args],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            env=CHILD_ENV,
        )
        self.events: queue.Queue[dict] = queue.Queue()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self) -> None:
        assert self.proc.stdout is not None
        for line in self.proc.stdout:
            self.events.put(json.loads(line))

    def write(self, line: bytes) -> None:
        assert self.proc.stdin is not None
        self.proc.stdin.write(line + b"\n")
        self.proc.stdin.flush()

    def end_input(self) -> None:
        assert self.proc.stdin is not None
        self.proc.stdin.close()

    def event(self) -> dict:
        return self.events.get(timeout=WAIT)

    def wait(self) -> int:
        rc = self.proc.wait(timeout=WAIT)
        self._reader.join(timeout=WAIT)
        return rc

    def stop(self) -> None:
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=WAIT)
        for stream in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            if stream is not None:
                stream.close()


class DriveTest(GatewayTestCase):
    def drive(self, *args: str) -> DriveProcess:
        process = DriveProcess("--socket", self.gateway.path, *args)
        self.addCleanup(process.stop)
        return process

    def start(self, *args: str) -> tuple[DriveProcess, GatewayConn]:
        process = self.drive(*args)
        conn = self.gateway.accept()
        self.assertEqual(process.event(), {"event": "connected"})
        return process, conn

    def test_handshake_and_verbatim_sends(self) -> None:
        process, conn = self.start("--pid", "4321")
        self.assertEqual(process.event(), {"event": "handshake"})
        self.assertEqual(conn.next_json(), (b"halvoren", {"version": 1, "pid": 4321}))
        cases = [
            ("json parameter", b'send record_text {"type":1,"text":"a b"}',
             frame(b"record_text", b'{"type":1,"text":"a b"}')),
            ("invalid json kept as is", b"send end_transaction {not json", frame(b"end_transaction", b"{not json")),
            ("no parameter", b"send start_transaction", frame(b"start_transaction", b"")),
            ("blanks inside the parameter kept", b"send x  a  ", frame(b"x", b" a  ")),
            ("carriage return of CRLF input dropped", b"send x {}\r", frame(b"x", b"{}")),
            ("running list", b'running [{"txid":5}]', frame(b"active_service", b'{"active_services":[{"txid":5}]}')),
            ("raw bytes", b"raw 01 79 00000001 5b", b"\x01y\x00\x00\x00\x01["),
            ("bye", b"bye", b"\x00"),
        ]
        for label, line, expected in cases:
            with self.subTest(label):
                process.write(line)
                name, body = conn.next_message()
                self.assertEqual(frame(name, body) if name else b"\x00", expected)
        process.write(b"quit")
        self.assertEqual(process.wait(), 0)
        self.assertTrue(process.events.empty())

    def test_bad_lines_print_errors_and_continue(self) -> None:
        process, conn = self.start()
        self.assertEqual(process.event(), {"event": "handshake"})
        cases = [
            (b"frobnicate now", "unknown command: frobnicate now"),
            (b"running {not json", "running failed: Expecting property name enclosed in double quotes"),
            (b"running {}", "running failed: running needs a JSON array"),
            (b"raw zz", "raw failed: non-hexadecimal number found in fromhex() arg at position 0"),
            (b"send", "send failed: usage: send NAME [PARAMETER]"),
            (b"send " + b"n" * 256, "send failed: command name longer than 255 bytes"),
        ]
        for line, message in cases:
            with self.subTest(line=line):
                process.write(line)
                event = process.event()
                self.assertEqual(event["event"], "error")
                self.assertTrue(event["message"].startswith(message), event["message"])
        process.write(b"")  # blank lines are skipped silently
        process.write(b"send still alive")
        self.assertEqual(conn.next_message()[0], b"halvoren")
        self.assertEqual(conn.next_message(), (b"still", b"alive"))
        process.end_input()
        self.assertEqual(process.wait(), 0)
        self.assertTrue(process.events.empty())

    def test_detail_request_is_answered_from_running_list(self) -> None:
        process, conn = self.start()
        process.event()
        conn.next_message()
        process.write(b'running [{"txid":5,"thread_id":77,"elapsed":12,"service_name":"/x"},{"txid":6}]')
        self.assertEqual(conn.next_message()[0], b"active_service")
        conn.send(DETAIL_REQUEST_5_9)
        self.assertEqual(process.event(),
                         {"event": "received", "name": "active_detail", "param": {"txid": 5, "request_id": 9}})
        self.assertEqual(process.event(), {"event": "replied", "request_id": 9, "txid": 5})
        name, reply = conn.next_json()
        self.assertEqual(name, b"active_detail")
        self.assertEqual(reply, detail(thread_id=77, service_name="/x", elapsed=12, txid=5, request_id=9))

    def test_received_parameter_that_is_not_json(self) -> None:
        process, conn = self.start()
        process.event()
        conn.send(frame(b"notice", b"plain text") + frame(b"empty", b""))
        self.assertEqual(process.event(), {"event": "received", "name": "notice", "param": "plain text"})
        self.assertEqual(process.event(), {"event": "received", "name": "empty", "param": ""})

    def test_gateway_close_then_send_error_then_eof(self) -> None:
        process, conn = self.start()
        process.event()
        conn.next_message()
        conn.close()
        self.assertEqual(process.event(), {"event": "disconnected"})
        # Writes to a closed peer fail within a couple of sends.
        errors = 0
        for _ in range(3):
            process.write(b"send x {}")
        for _ in range(3):
            try:
                event = process.events.get(timeout=1.0)
            except queue.Empty:
                break
            self.assertEqual(event["event"], "error")
            errors += 1
        self.assertGreaterEqual(errors, 1)
        process.end_input()
        self.assertEqual(process.wait(), 0)

    def test_close_verb(self) -> None:
        process, conn = self.start()
        process.event()
        process.write(b"close")
        self.assertTrue(conn.eof.wait(WAIT))
        process.write(b"bye")
        self.assertEqual(process.event(), {"event": "error", "message": "bye failed: link closed"})
        process.write(b"quit")
        self.assertEqual(process.wait(), 0)

    def test_handshake_options(self) -> None:
        cases = [
            ("version", ["--version", "2", "--pid", "8"], [{"event": "handshake"}],
             frame(b"halvoren", b'{"version":2,"pid":8}')),
            ("no handshake", ["--no-handshake"], [], frame(b"x", b"{}")),
        ]
        for label, args, events, first in cases:
            with self.subTest(label):
                process, conn = self.start(*args)
                for expected in events:
                    self.assertEqual(process.event(), expected)
                process.write(b"send x {}")
                name, body = conn.next_message()
                self.assertEqual(frame(name, body), first)
                process.write(b"quit")
                self.assertEqual(process.wait(), 0)
                self.assertTrue(process.events.empty())

    def test_cannot_connect(self) -> None:
        missing = os.path.join(self.gateway.dir, "missing.sock")
        process = DriveProcess("--socket", missing)
        self.addCleanup(process.stop)
        event = process.event()
        self.assertEqual(event["event"], "error")
        self.assertTrue(event["message"].startswith(f"cannot connect to {missing}: "), event["message"])
        self.assertEqual(process.wait(), 1)

    def test_bad_usage(self) -> None:
        cases = [["drive"], ["drive", "--socket", "p", "--pid", "x"], ["demo", "--socket", "p", "--slaves", "0"], []]
        for args in cases:
            with self.subTest(args=args):
                done = subprocess.run([sys.executable, SCRIPT, *args], capture_output=True, timeout=WAIT,
                                      env=CHILD_ENV)
                self.assertEqual(done.returncode, 2)
                self.assertIn(b"usage:", done.stderr)


# --- demo -------------------------------------------------------------------------

NUMBER, TEXT = (int, float), str
HEADER_KEYS = ("type", "index", "parent_index", "start_time", "start_cpu", "elapsed_time", "elapsed_cpu")
KIND_KEYS: dict[int, dict[str, Any]] = {
    1: {"error_type": NUMBER, "error_hash": NUMBER},
    16: {"name_hash": NUMBER, "error_hash": NUMBER},
    32: {"protocol": NUMBER, "host": TEXT, "port": NUMBER, "text_hash": NUMBER, "desc_hash": NUMBER,
         "error_hash": NUMBER},
    48: {"query": TEXT, "format": TEXT, "db": NUMBER, "host": TEXT, "port": NUMBER, "method": NUMBER,
         "error_hash": NUMBER},
    64: {"count": NUMBER},
    80: {"message": TEXT},
    96: {"message": TEXT, "message_type": NUMBER},
    128: {"name": TEXT, "mode": NUMBER},
    144: {"host": TEXT, "port": NUMBER, "local_port": NUMBER},
}
TRANSACTION_KEYS = ("txid", "elapsed", "elapsed_cpu", "end_time", "sql_count", "sql_time", "fetch_count",
                    "fetch_time", "external_call_count", "external_call_time", "client_address", "wmonid",
                    "user_hash", "service_hash", "guid", "browser_info_hash", "error_code")
ACTIVE_SERVICE_KEYS = ("service_hash", "txid", "wmonid", "elapsed", "thread_id", "client_address", "elapsed_cpu",
                       "sql_count", "fetch_count", "status_code", "start_time", "running_mode", "running_hash",
                       "running_time")


def pump_lines(stream: Any, lines: queue.Queue) -> None:
    for line in stream:
        lines.put(line)


def is_number(value: Any) -> bool:
    return isinstance(value, NUMBER) and not isinstance(value, bool)


class DemoTest(GatewayTestCase):
    def run_demo(self, *args: str, socket_path: str | None = None) -> subprocess.Popen:
        path = self.gateway.path if socket_path is None else socket_path
        proc = subprocess.Popen([sys.executable, SCRIPT, "demo", "--socket", path, *args],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=CHILD_ENV)

        def stop() -> None:
            if proc.poll() is None:
                proc.kill()
                proc.wait(timeout=WAIT)
            proc.stdout.close()  # type: ignore[union-attr]
            proc.stderr.close()  # type: ignore[union-attr]

        self.addCleanup(stop)
        return proc

    def check_profile(self, profiler: dict, kinds: set, styles: set) -> None:
        self.assertTrue(is_number(profiler["txid"]) and is_number(profiler["service_hash"]))
        entries = profiler["profiles"]
        self.assertTrue(10 <= len(entries) <= 50, len(entries))
        indexes = set()
        for entry in entries:
            for key in HEADER_KEYS:
                self.assertTrue(is_number(entry[key]), (key, entry))
            self.assertIn(entry["parent_index"], indexes | {-1})
            indexes.add(entry["index"])
            expected = KIND_KEYS[entry["type"]]
            for key, kind in expected.items():
                self.assertIsInstance(entry[key], kind, (key, entry))
            extra = set(entry) - set(HEADER_KEYS) - set(expected) - {"params"}
            self.assertEqual(extra, set(), entry)
            kinds.add(entry["type"])
            if entry["type"] == 48:
                styles.add(entry["format"])
                self.assertIn("params", entry)

    def test_one_second_of_two_slaves(self) -> None:
        proc = self.run_demo("--seconds", "1", "--slaves", "2", "--rate", "8")
        conns = [self.gateway.accept(), self.gateway.accept()]
        # Ask the first slave about its first running transaction.
        asked = None
        end = time.monotonic() + WAIT
        while asked is None and time.monotonic() < end:
            for name, body in list(conns[0].all_messages):
                if name == b"active_service" and json.loads(body)["active_services"]:
                    asked = json.loads(body)["active_services"][0]["txid"]
                    conns[0].send(frame(b"active_detail", json.dumps({"txid": asked, "request_id": 77}).encode()))
                    break
            time.sleep(0.01)
        self.assertIsNotNone(asked)
        _, stderr = proc.communicate(timeout=10)
        self.assertEqual(proc.returncode, 0, stderr)
        self.assertNotIn(b"Traceback", stderr)
        lines = stderr.decode().splitlines()
        self.assertTrue(lines[0].startswith("demo: started 2 slaves (pids "), lines)
        self.assertEqual(lines[-1], "demo: stopped")
        child_pids = {int(p) for p in lines[0].split("(pids ")[1].split(")")[0].split()}
        for conn in conns:
            self.assertTrue(conn.eof.wait(WAIT))
        self.assertTrue(self.gateway.accepted.empty())

        names: set[bytes] = set()
        kinds: set[int] = set()
        styles: set[str] = set()
        pids = set()
        replies = []
        for conn in conns:
            messages = conn.all_messages
            _, rest = parse_frames(bytes(conn.raw))
            self.assertEqual(rest, b"", "a frame was cut")
            self.assertEqual(messages[-1], (b"", b""), "the slave says goodbye")
            name, handshake = messages[0][0], json.loads(messages[0][1])
            self.assertEqual((name, handshake["version"]), (b"halvoren", 1))
            pids.add(handshake["pid"])
            for name, body in messages[1:-1]:
                names.add(name)
                param = json.loads(body)
                self.assertIsInstance(param, dict, name)
                if name == b"record_text":
                    self.assertIn(param["type"], range(1, 12))
                    self.assertIsInstance(param["text"], str)
                elif name == b"active_service":
                    self.assertLessEqual(len(param["active_services"]), 5)
                    for service in param["active_services"]:
                        for key in ACTIVE_SERVICE_KEYS:
                            self.assertIn(key, service)
                elif name == b"record_metric":
                    self.assertEqual(set(param), {"gc_time", "gc_count", "gc_gen_time", "db_connection"})
                    total, active = param["db_connection"]
                    self.assertLessEqual(active, total)
                elif name == b"end_transaction":
                    self.assertEqual(tuple(param["transaction"]), TRANSACTION_KEYS)
                    self.assertEqual(param["transaction"]["txid"], param["profiler"]["txid"])
                    self.check_profile(param["profiler"], kinds, styles)
                elif name == b"active_detail":
                    replies.append(param)
        self.assertEqual(pids, child_pids)
        self.assertNotIn(proc.pid, pids)
        self.assertEqual(names, {b"record_text", b"start_transaction", b"active_service", b"record_metric",
                                 b"end_transaction", b"active_detail"})
        self.assertEqual(kinds, set(KIND_KEYS))
        self.assertTrue({"format", "pyformat"} <= styles, styles)
        self.assertEqual(len(replies), 1)
        self.assertEqual((replies[0]["request_id"], replies[0]["txid"]), (77, asked))
        self.assertNotEqual(replies[0]["thread_id"], 0)

    def test_signals_stop_cleanly(self) -> None:
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig.name):
                proc = self.run_demo("--slaves", "2")
                conns = [self.gateway.accept(), self.gateway.accept()]
                for conn in conns:
                    self.assertEqual(conn.next_message()[0], b"halvoren")
                proc.send_signal(sig)
                _, stderr = proc.communicate(timeout=10)
                self.assertEqual(proc.returncode, 0, stderr)
                self.assertNotIn(b"Traceback", stderr)
                self.assertEqual(stderr.decode().splitlines()[-1], "demo: stopped")
                for conn in conns:
                    self.assertTrue(conn.eof.wait(WAIT))
                    self.assertEqual(conn.all_messages[-1], (b"", b""))

    def test_waits_for_the_gateway_socket(self) -> None:
        # The demo may start before the gateway listens: its slaves retry.
        path = os.path.join(self.gateway.dir, "late.sock")
        proc = self.run_demo("--slaves", "1", "--seconds", "5", socket_path=path)
        lines: queue.Queue[bytes] = queue.Queue()
        threading.Thread(target=pump_lines, args=(proc.stderr, lines), daemon=True).start()
        seen = [lines.get(timeout=WAIT) for _ in range(2)]
        self.assertTrue(seen[0].startswith(b"demo: started 1 slaves"), seen)
        self.assertIn(b"cannot connect to " + path.encode(), seen[1])
        late = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.addCleanup(late.close)
        late.bind(path)
        late.listen(1)
        late.settimeout(WAIT)
        conn = GatewayConn(late.accept()[0])
        self.addCleanup(conn.close)
        self.assertEqual(conn.next_message()[0], b"halvoren")
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=10), 0)
        self.assertEqual(lines.get(timeout=WAIT), b"demo: stopped\n")


if __name__ == "__main__":
    unittest.main()
