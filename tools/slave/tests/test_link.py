"""Tests of the link module: framing, the bytes a SlaveLink sends, the
active_detail replies it builds and sends by itself, and thread safety."""

from __future__ import annotations

import json
import os
import queue
import threading
import time
import unittest
from typing import Any

import halvoren_slave as hs
from tests.support import DETAIL_REQUEST_5_9, WAIT, GatewayTestCase, detail, frame

# --- framing -----------------------------------------------------------------


class FramingTest(unittest.TestCase):
    def test_frame_bytes(self) -> None:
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
                self.assertEqual(hs.frame(name, param), expected)
        self.assertEqual(len(DETAIL_REQUEST_5_9), 43)

    def test_frame_refuses(self) -> None:
        cases = [
            ("name of 256 bytes", "n" * 256, {}, "command name longer than 255 bytes"),
            ("NaN is no JSON", "x", {"v": float("nan")}, "Out of range float values are not JSON compliant"),
        ]
        for label, name, param, message in cases:
            with self.subTest(label), self.assertRaisesRegex(ValueError, message):
                hs.frame(name, param)
        with self.assertRaises(UnicodeEncodeError):
            hs.frame("n\u00e9", {})
        self.assertEqual(hs.frame("n" * 255, b"")[0], 255)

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


if __name__ == "__main__":
    unittest.main()
