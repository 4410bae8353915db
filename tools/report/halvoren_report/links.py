"""The gateway's sessions with the collector, from the collector's event
lines, and the times without a session between them: from the end of the
last open session to the next confirmed one. Such a gap is an outage when
the collector's side ended the session (stopped, closed or lost the
connection); when the gateway closed it (the collector read "eof": the
gateway replaces its connection, for instance when its last slave has left)
it is a replacement. How the last session ended is neither.

A session ends with its "disconnected" line, or, when the collector itself
was stopped (it then writes nothing more), with the last line that collector
wrote. A restarted collector appending to the same file numbers its
connections from 1 again: a "connected" line whose number is not above every
number seen so far starts a new collector."""
from __future__ import annotations

import dataclasses

COLLECTOR_RESTARTED = "collector restarted"
# The reason of a "disconnected" line when the gateway closed the connection.
GATEWAY_CLOSED = "eof"


@dataclasses.dataclass
class Outage:
    start: float  # epoch seconds: the last session ended
    end: float | None  # the next session was confirmed; None: not yet
    reason: str  # why the last session ended
    by_gateway: bool = False  # the gateway closed it: a replacement, not an outage

    @property
    def seconds(self) -> float | None:
        return None if self.end is None else self.end - self.start


class LinkTracker:
    """Fed every timed line in file order; gathers sessions and outages."""

    def __init__(self) -> None:
        self.sessions = 0  # sessions confirmed ("session" answered "OK")
        self.restarts = 0  # collectors that started after the first
        self.gaps: list[Outage] = []  # every time without a session between two sessions
        self._open: set[int] = set()  # connections with a confirmed session
        self._highest = 0  # highest connection number of the current collector
        self._last: float | None = None  # time of the previous timed line
        self._down: Outage | None = None  # the gap going on (its end None)

    def add(self, t: float | None, line: dict) -> None:
        event = line.get("event")
        conn = line.get("conn")
        numbered = isinstance(conn, int) and not isinstance(conn, bool)
        if t is not None and numbered and event in ("connected", "session", "disconnected"):
            if event == "connected":
                if conn <= self._highest:
                    self._restarted()
                self._highest = max(self._highest, conn)
            elif event == "session" and line.get("answered") == "OK":
                self.sessions += 1
                self._open.add(conn)
                if self._down is not None:
                    self._down.end = t
                    self.gaps.append(self._down)
                    self._down = None
            elif event == "disconnected" and conn in self._open:
                self._open.discard(conn)
                if not self._open:
                    reason = line.get("reason")
                    if reason == GATEWAY_CLOSED:
                        self._down = Outage(t, None, f"the gateway closed connection {conn}", by_gateway=True)
                    else:
                        self._down = Outage(t, None, f"connection {conn} ended: {reason}")
        if t is not None:
            self._last = t if self._last is None else max(self._last, t)

    def _restarted(self) -> None:
        self.restarts += 1
        if self._open and self._last is not None:
            # The stopped collector wrote no "disconnected": its sessions
            # ended no later than its last line.
            self._down = Outage(self._last, None, COLLECTOR_RESTARTED)
        self._open.clear()
        self._highest = 0

    @property
    def outages(self) -> list[Outage]:
        """The gaps the collector's side caused."""
        return [gap for gap in self.gaps if not gap.by_gateway]

    @property
    def replacements(self) -> list[Outage]:
        """The gaps after the gateway closed its connection."""
        return [gap for gap in self.gaps if gap.by_gateway]

    @property
    def down(self) -> Outage | None:
        """The gap going on after the last line added: no session is open
        although one was (None before the first session and while one is
        open). At the end of a file this is how the run ended."""
        return None if self._down is None else dataclasses.replace(self._down)
