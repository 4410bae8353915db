"""drive: one slave driven by lines on standard input, for the integration
tests. Every event (connected, handshake, received, replied, disconnected,
error) is printed as one JSON line on standard output."""

from __future__ import annotations

import argparse
import json
import os
import threading
from typing import Any, BinaryIO, TextIO

from halvoren_slave.link import SlaveLink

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
