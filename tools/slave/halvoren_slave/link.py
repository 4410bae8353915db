"""The slave link: message framing, the SlaveLink connection and the
automatic answers to the gateway's "active_detail" questions.

A message is the command name's length (1 byte), the name, the parameter's
length (4 bytes, big-endian) and the parameter (JSON text). `frame` builds
one; `FrameReader` splits a byte stream back into messages.
"""

from __future__ import annotations

import json
import os
import select
import socket
import threading
import zlib
from typing import Any, Callable, Iterable

PROTOCOL_VERSION = 1
HANDSHAKE_NAME = "halvoren"
MAX_NAME_LENGTH = 255
# The gateway reads the parameter length as unsigned 32 bits but it is written
# as a signed 32-bit value, so a larger parameter cannot be framed.
MAX_PARAM_LENGTH = 0x7FFFFFFF
# Messages from the gateway are small; a larger length means a broken stream.
MAX_INCOMING_PARAM_LENGTH = 16 * 1024 * 1024
DISCONNECT_FRAME = b"\x00"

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


def frame(name: str | bytes, param: Any) -> bytes:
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
        self.send_raw(frame(name, param))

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
        message = frame("active_service", {"active_services": snapshot})
        with self._state_lock:
            self._running = snapshot
        self.send_raw(message)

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
