"""Tests of drive, the stdin-driven slave, as a child process against the
fake gateway."""

from __future__ import annotations

import json
import os
import queue
import subprocess
import threading
import unittest

from tests.support import (
    CHILD_ENV,
    CLIENT,
    DETAIL_REQUEST_5_9,
    WAIT,
    GatewayConn,
    GatewayTestCase,
    detail,
    frame,
)

# --- drive ----------------------------------------------------------------------


class DriveProcess:
    """The drive subcommand in a child process, with its stdout events in a queue."""

    def __init__(self, *args: str) -> None:
        self.proc = subprocess.Popen(
            [*CLIENT, "drive", *args],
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
                done = subprocess.run([*CLIENT, *args], capture_output=True, timeout=WAIT,
                                      env=CHILD_ENV)
                self.assertEqual(done.returncode, 2)


if __name__ == "__main__":
    unittest.main()
