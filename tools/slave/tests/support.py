"""Shared parts of the slave client's tests: a fake gateway (a Unix socket
server in a temp dir), an independent framing of messages, bounded waits.

Every socket operation has a timeout and every wait is bounded, so a fault
shows as a failed assertion, never as a hang.
"""

from __future__ import annotations

import json
import os
import queue
import select
import shutil
import socket
import struct
import sys
import tempfile
import threading
import time
import unittest
from typing import Any

sys.dont_write_bytecode = True
import halvoren_slave as hs  # noqa: E402

# The package directory (tools/slave); children run `python3 -m halvoren_slave` from it.
PACKAGE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CLIENT = [sys.executable, "-m", "halvoren_slave"]
WAIT = 5.0  # upper bound of every single wait; the tests normally take milliseconds
CHILD_ENV = {
    **os.environ,
    "PYTHONDONTWRITEBYTECODE": "1",
    "PYTHONPATH": os.pathsep.join(p for p in (PACKAGE_DIR, os.environ.get("PYTHONPATH")) if p),
}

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


def detail(**values: Any) -> dict:
    """A reply with every key zero or empty except the given ones, in wire order."""
    base = {key: ("" if key in hs.DETAIL_TEXT_KEYS else 0) for key in hs.DETAIL_KEYS}
    base.update(values)
    base["request_id"] = values.get("request_id", 0)
    return base
