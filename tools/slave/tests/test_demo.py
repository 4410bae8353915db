"""Tests of demo, the multi-process load, as a child process against the
fake gateway."""

from __future__ import annotations

import json
import os
import queue
import signal
import socket
import subprocess
import threading
import time
import unittest
from typing import Any

from tests.support import CHILD_ENV, CLIENT, WAIT, GatewayConn, GatewayTestCase, frame, parse_frames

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
        proc = subprocess.Popen([*CLIENT, "demo", "--socket", path, *args],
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
        # The demo's line and its slave's first retry line come from two
        # processes: on a busy machine either may be written first.
        seen = sorted(lines.get(timeout=WAIT) for _ in range(2))
        self.assertTrue(any(s.startswith(b"demo: started 1 slaves") for s in seen), seen)
        self.assertTrue(any(b"cannot connect to " + path.encode() in s for s in seen), seen)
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
