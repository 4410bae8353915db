"""The gateway's sessions with the collector, from the collector's event
lines, and the outages between them: from the end of the last open session
to the next confirmed one. How the last session ended is no outage, nor is a
connection the gateway replaced within a second (as it does when its last
slave has left); those are counted as quick reconnections.

A session ends with its "disconnected" line, or, when the collector itself
was stopped (it then writes nothing more), with the last line that collector
wrote. A restarted collector appending to the same file numbers its
connections from 1 again: a "connected" line whose number is not above every
number seen so far starts a new collector."""
from __future__ import annotations

import dataclasses

COLLECTOR_RESTARTED = "collector restarted"
# A session that follows the end of the last within this many seconds is a
# quick reconnection, not an outage (unless the collector restarted).
QUICK_RECONNECTION = 1.0


@dataclasses.dataclass
class Outage:
    start: float  # epoch seconds: the last session ended
    end: float | None  # the next session was confirmed; None: not yet
    reason: str  # why the last session ended

    @property
    def seconds(self) -> float | None:
        return None if self.end is None else self.end - self.start


class LinkTracker:
    """Fed every timed line in file order; gathers sessions and outages."""

    def __init__(self) -> None:
        self.sessions = 0  # sessions confirmed ("session" answered "OK")
        self.restarts = 0  # collectors that started after the first
        self.quick_reconnections = 0  # sessions that followed the last within QUICK_RECONNECTION
        self.outages: list[Outage] = []
        self._open: set[int] = set()  # connections with a confirmed session
        self._highest = 0  # highest connection number of the current collector
        self._last: float | None = None  # time of the previous timed line
        self._down: tuple[float, str] | None = None  # since when, and why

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
                    start, reason = self._down
                    if t - start < QUICK_RECONNECTION and reason != COLLECTOR_RESTARTED:
                        self.quick_reconnections += 1
                    else:
                        self.outages.append(Outage(start, t, reason))
                    self._down = None
            elif event == "disconnected" and conn in self._open:
                self._open.discard(conn)
                if not self._open:
                    self._down = (t, f"connection {conn} ended: {line.get('reason')}")
        if t is not None:
            self._last = t if self._last is None else max(self._last, t)

    def _restarted(self) -> None:
        self.restarts += 1
        if self._open and self._last is not None:
            # The stopped collector wrote no "disconnected": its sessions
            # ended no later than its last line.
            self._down = (self._last, COLLECTOR_RESTARTED)
        self._open.clear()
        self._highest = 0

    @property
    def down(self) -> Outage | None:
        """The outage going on after the last line added: no session is open
        although one was (None before the first session and while one is
        open). At the end of a file this is how the run ended, not an outage."""
        return None if self._down is None else Outage(self._down[0], None, self._down[1])
