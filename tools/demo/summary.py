#!/usr/bin/env python3
"""Live summary of the local demo: follows the collector's JSON lines and
prints one compact line per second of what arrived (record kinds and their
counts, the latest host and slave figures, whether the collector is down or
the gateway has no session) and, next to it, the gateway's own state: once a
second it sends the gateway SIGUSR1 and shows the counters line that the
gateway then logs, with its spool's figures.

With --final (once the slaves have stopped) it waits, bounded, until the
gateway has sent what it holds, then prints the run's end: the outages
between sessions and whether every transaction the slaves sent arrived at
the collector (distinct txids against the gateway's count). Standard library
only.

Usage: summary.py COLLECTOR_JSONL [--seconds N] [--gateway-pid PID --gateway-log PATH]
                  [--collector-pid-file PATH] [--final [--timeout S]]
"""
from __future__ import annotations

import argparse
import collections
import json
import os
import signal
import sys
import time

# The metric keys have one home, the report's package beside this folder.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "report"))
from halvoren_report.delivery import verdict  # noqa: E402
from halvoren_report.gateway_log import ledger, parse_counters  # noqa: E402
from halvoren_report.links import LinkTracker  # noqa: E402
from halvoren_report.metrics import (METRIC_ARRIVAL_RATE, METRIC_HOST_LOAD,  # noqa: E402
                                     METRIC_HOST_MEM, METRIC_PROC_CPU, METRIC_PROC_MEM)
from halvoren_report.run import parse_time  # noqa: E402

__all__ = ["parse_counters"]  # the counters line's parser, used from here by the tests

# The short names shown for each record, in display order.
SHOWN = [
    ("transaction", "tx"),
    ("profile", "profile"),
    ("text", "text"),
    ("active_services", "active"),
    ("realtime_metric", "metric"),
    ("cpu_time", "cpu"),
    ("db_connection", "db"),
    ("gc_time", "gc"),
    ("gc_count", "gc#"),
    ("gc_generation_time", "gcgen"),
]

# The real-time metric figures shown, by the name the line uses for each.
SHOWN_METRICS = [
    (METRIC_PROC_CPU, "proc_cpu"),
    (METRIC_HOST_LOAD, "load"),
    (METRIC_PROC_MEM, "proc_mem"),
    (METRIC_HOST_MEM, "sys_mem"),
    (METRIC_ARRIVAL_RATE, "arrivals"),
]


def metric_float(metrics: dict, key: str) -> float | None:
    value = metrics.get(key)
    return value.get("Float") if isinstance(value, dict) else None


class Summary:
    """Counts of one second and the latest figures seen."""

    def __init__(self) -> None:
        self.counts: collections.Counter[str] = collections.Counter()
        self.latest: dict[str, object] = {}
        self.events: list[str] = []

    def add(self, line: dict) -> None:
        event = line.get("event")
        if event in ("connected", "disconnected", "session"):
            self.events.append(f"conn {line.get('conn')} {event}")
        if line.get("kind") == "response":
            self.counts["answer"] += 1
        value = line.get("value")
        if not isinstance(value, dict) or "record" not in value:
            return
        record = value["record"]
        self.counts[record] += 1
        if record == "realtime_metric":
            metrics = value.get("metrics", {})
            for key, name in SHOWN_METRICS:
                figure = metric_float(metrics, key)
                if figure is not None:
                    self.latest[name] = figure
        elif record == "active_services":
            self.latest["running"] = len(value.get("services", []))
        elif record == "db_connection":
            self.latest["db"] = f"{value.get('total')}/{value.get('active')}"

    def line(self, clock: str, state: str = "") -> str:
        """The second's line; `state` ("collector down", "no session") is
        shown after the events."""
        parts = [clock]
        for record, short in SHOWN:
            if self.counts[record]:
                parts.append(f"{short} {self.counts[record]}")
        if self.counts["answer"]:
            parts.append(f"answers {self.counts['answer']}")
        unknown = self.counts["unknown"]
        if unknown:
            parts.append(f"UNDECODABLE {unknown}")
        figures = []
        latest = self.latest
        if "running" in latest:
            figures.append(f"running {latest['running']}")
        if "arrivals" in latest:
            figures.append(f"arrivals {latest['arrivals']:.1f}/s")
        if "proc_cpu" in latest:
            figures.append(f"slaves cpu {latest['proc_cpu']:.1f}% mem {latest['proc_mem']:.1f} MiB")
        if "load" in latest:
            figures.append(f"host load {latest['load']:.2f} mem {latest['sys_mem']:.0f} MiB")
        if "db" in latest:
            figures.append(f"db {latest['db']}")
        text = "  ".join(parts)
        if figures:
            text += "  |  " + ", ".join(figures)
        for event in self.events:
            text += f"  [{event}]"
        if state:
            text += f"  [{state.upper()}]"
        return text


def size(n: int) -> str:
    return f"{n / 1e6:.1f} MB" if n >= 100_000 else f"{n / 1e3:.1f} kB"


def gateway_state(c: dict[str, int]) -> str:
    """The gateway's counters in a few words."""
    commands = sum(v for k, v in c.items() if k.startswith("commands_"))
    text = (f"gw: slaves {c.get('slaves_connected', 0)}, commands {commands}, "
            f"sent {c.get('frames_sent', 0)} frames {c.get('bytes_sent', 0) / 1e6:.1f} MB")
    for key, label in (("frames_dropped", "dropped"), ("reconnections", "reconnections"),
                       ("decode_failures", "bad JSON"), ("handshakes_refused", "refused"),
                       ("transactions_dropped_no_session", "tx dropped without a session"),
                       ("transactions_abandoned", "tx abandoned"), ("transactions_spool_full", "tx spool full")):
        if c.get(key):
            text += f", {label} {c[key]}"
    if "transactions_spooled" in c:
        held = c.get("spool_memory_bytes", 0) + c.get("spool_disk_bytes", 0)
        if c["transactions_spooled"] or held:
            text += (f", spool: spooled {c['transactions_spooled']} tx, "
                     f"replayed {c.get('transactions_replayed', 0)} tx, holds {size(held)}")
        else:
            text += ", spool empty"
    return text


class GatewayWatch:
    """Asks the gateway for its counters (SIGUSR1) and reads them from its log."""

    def __init__(self, pid: int, log_path: str) -> None:
        self.pid = pid
        self.log_path = log_path
        self.offset = 0
        self.latest: dict[str, int] | None = None
        self.alive = True

    def poll(self) -> None:
        """Reads the counters lines logged since the last call, then asks
        for the next."""
        self.read()
        self.ask()

    def read(self) -> None:
        try:
            with open(self.log_path, encoding="utf-8", errors="replace") as log:
                log.seek(self.offset)
                text = log.read()
        except OSError:
            return
        complete = text.rfind("\n") + 1
        self.offset += len(text[:complete].encode("utf-8", errors="replace"))
        for line in text[:complete].splitlines():
            counters = parse_counters(line)
            if counters:
                self.latest = counters

    def ask(self) -> None:
        try:
            os.kill(self.pid, signal.SIGUSR1)
        except OSError:
            self.alive = False

    def skip_logged(self) -> None:
        """Forgets what is logged so far: only counters asked for from now on count."""
        try:
            self.offset = os.path.getsize(self.log_path)
        except OSError:
            pass
        self.latest = None

    def text(self) -> str:
        return gateway_state(self.latest) if self.latest else ""


def read_pid(pid_file: str) -> int | None:
    """The process id the file holds (None when it is missing or holds no number)."""
    try:
        with open(pid_file, encoding="ascii") as stream:
            return int(stream.read().strip())
    except (OSError, ValueError):
        return None


def process_alive(pid_file: str) -> bool:
    """Whether the process whose id the file holds runs."""
    pid = read_pid(pid_file)
    if pid is None:
        return False
    try:
        os.kill(pid, 0)
    except OSError:
        return False
    return True


class CollectorFile:
    """Reads the collector's file as it grows: whole lines only, each given
    as a parsed object (lines that are not JSON objects are skipped)."""

    def __init__(self, path: str) -> None:
        self.path = path
        self.stream = None
        self.pending = ""

    def close(self) -> None:
        if self.stream is not None:
            self.stream.close()
            self.stream = None

    def read(self) -> list[dict]:
        if self.stream is None:
            try:
                self.stream = open(self.path, encoding="utf-8", errors="replace")
            except OSError:
                return []
        chunk = self.stream.read()
        if not chunk:
            return []
        self.pending += chunk
        *lines, self.pending = self.pending.split("\n")
        out = []
        for text in lines:
            try:
                line = json.loads(text)
            except (ValueError, RecursionError):
                continue
            if isinstance(line, dict):
                out.append(line)
        return out


class Links:
    """The sessions and the transactions seen in the collector's lines, over
    the whole run; with the collector's pid file, whether it runs and whether
    the collector now running has confirmed a session."""

    def __init__(self, collector_pid_file: str | None = None) -> None:
        self.tracker = LinkTracker()
        self.tx_records = 0  # transaction records with a txid
        self.txids: set[int] = set()
        self.pid_file = collector_pid_file
        self.session_pid: int | None = None  # the collector that confirmed the last session

    def add(self, line: dict) -> None:
        moment = parse_time(line.get("time"))
        self.tracker.add(moment.timestamp() if moment else None, line)
        if self.pid_file and line.get("event") == "session":
            self.session_pid = read_pid(self.pid_file)
        value = line.get("value")
        if isinstance(value, dict) and value.get("record") == "transaction":
            txid = value.get("txid")
            if isinstance(txid, int) and not isinstance(txid, bool):
                self.tx_records += 1
                self.txids.add(txid)

    def state(self) -> str:
        """"collector down" when its process is not running, "no session"
        when no session is open since one ended or the collector running
        now has confirmed none, else ""."""
        if self.pid_file:
            if not process_alive(self.pid_file):
                return "collector down"
            if self.session_pid is not None and read_pid(self.pid_file) != self.session_pid:
                return "no session"
        return "no session" if self.tracker.down else ""


def follow(path: str, seconds: float, gateway: GatewayWatch | None = None,
           collector_pid_file: str | None = None) -> None:
    deadline = time.monotonic() + seconds if seconds > 0 else None
    while not os.path.exists(path):
        time.sleep(0.1)
    summary = Summary()
    links = Links(collector_pid_file)
    collector = CollectorFile(path)
    next_tick = time.monotonic() + 1.0
    while deadline is None or time.monotonic() < deadline:
        lines = collector.read()
        for line in lines:
            summary.add(line)
            links.add(line)
        if not lines:
            time.sleep(0.05)
        if time.monotonic() >= next_tick:
            text = summary.line(time.strftime("%H:%M:%S"), links.state())
            if gateway:
                gateway.poll()
                if gateway.text():
                    text += "  ||  " + gateway.text()
            print(text, flush=True)
            latest = summary.latest
            summary = Summary()
            summary.latest = latest
            next_tick += 1.0


def clock(t: float) -> str:
    return time.strftime("%H:%M:%S", time.localtime(t)) + f".{int(t * 10) % 10}"


def end_lines(links: Links, counters: dict[str, int] | None) -> list[str]:
    """The run's end: its outages and the spool's part, and whether every
    transaction arrived."""
    tracker = links.tracker
    outages = [f"no session for {o.seconds:.1f} s ({clock(o.start)} – {clock(o.end)}, {o.reason})"
               for o in tracker.outages if o.end is not None]
    first = f"demo: {tracker.sessions} session(s), {len(outages)} outage(s)"
    if outages:
        first += ": " + "; ".join(outages)
    if tracker.replacements:
        first += (f"; the gateway replaced its connection {len(tracker.replacements)} time(s) "
                  f"({sum(o.seconds for o in tracker.replacements):.1f} s without a session)")
    book = ledger(counters) if counters else None
    if book and book.spooled is not None:
        first += f"; the gateway spooled {book.spooled} transactions and replayed {book.replayed}"
    result = verdict(links.tx_records, len(links.txids), book)
    mark = {True: "OK", False: "NOT OK", None: "?"}[result.ok]
    return [first, f"demo: {mark}: {result.text}"]


def finish(path: str, gateway: GatewayWatch | None, collector_pid_file: str | None, timeout: float) -> None:
    """Once the slaves have stopped: waits until the gateway has nothing left
    to send and the collector's file has stopped growing (at most `timeout`
    seconds, or until interrupted), then prints the run's end."""
    links = Links()
    collector = CollectorFile(path)
    deadline = time.monotonic() + timeout
    quiet_since = None  # since when the gateway is drained and no transaction arrived
    seen = -1
    if gateway:
        gateway.skip_logged()
    try:
        while time.monotonic() < deadline and gateway and gateway.alive:
            gateway.poll()
            for line in collector.read():
                links.add(line)
            if collector_pid_file and not process_alive(collector_pid_file):
                break  # nothing more can arrive
            book = ledger(gateway.latest) if gateway.latest else None
            now = time.monotonic()
            if book is None or not book.drained or gateway.latest.get("slaves_connected", 0):
                quiet_since = None
            else:
                if quiet_since is None or links.tx_records != seen:
                    quiet_since = now
                if len(links.txids) >= book.from_slaves - book.lost or now - quiet_since >= 1.0:
                    break
            seen = links.tx_records
            time.sleep(0.25)
        if gateway and gateway.latest is None:
            # Stopped before the gateway answered: one more try.
            gateway.ask()
            time.sleep(0.5)
            gateway.read()
    except KeyboardInterrupt:
        pass
    for line in collector.read():
        links.add(line)
    collector.close()
    for text in end_lines(links, gateway.latest if gateway else None):
        print(text, flush=True)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("jsonl", help="the collector's output file")
    parser.add_argument("--seconds", type=float, default=0, help="stop after this long (0: never)")
    parser.add_argument("--gateway-pid", type=int, help="the gateway's process id, to show its counters")
    parser.add_argument("--gateway-log", help="the gateway's log file (with --gateway-pid)")
    parser.add_argument("--collector-pid-file", help="a file with the collector's process id: "
                                                     "shows when it is down")
    parser.add_argument("--final", action="store_true",
                        help="print the run's end (outages, every transaction arrived) and exit")
    parser.add_argument("--timeout", type=float, default=20, help="with --final: wait at most this long")
    args = parser.parse_args()
    gateway = None
    if args.gateway_pid and args.gateway_log:
        gateway = GatewayWatch(args.gateway_pid, args.gateway_log)
    try:
        if args.final:
            finish(args.jsonl, gateway, args.collector_pid_file, args.timeout)
        else:
            follow(args.jsonl, args.seconds, gateway, args.collector_pid_file)
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
