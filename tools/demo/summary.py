#!/usr/bin/env python3
"""Live summary of the local demo: follows the collector's JSON lines and
prints one compact line per second of what arrived (record kinds and their
counts, the latest host and slave figures) and, next to it, the gateway's
own state: once a second it sends the gateway SIGUSR1 and shows the
counters line that the gateway then logs. Standard library only.

Usage: summary.py COLLECTOR_JSONL [--seconds N] [--gateway-pid PID --gateway-log PATH]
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
from halvoren_report.metrics import (METRIC_ARRIVAL_RATE, METRIC_HOST_LOAD,  # noqa: E402
                                     METRIC_HOST_MEM, METRIC_PROC_CPU, METRIC_PROC_MEM)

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

    def line(self, clock: str) -> str:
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
        return text


def parse_counters(message: str) -> dict[str, int] | None:
    """The key=value pairs of a gateway log line "... counters k=v ...", or
    None when the line is not one."""
    at = message.find(" counters ")
    if at < 0:
        return None
    out: dict[str, int] = {}
    for word in message[at + len(" counters "):].split():
        key, sep, value = word.partition("=")
        if sep and value.isdigit():
            out[key] = int(value)
    return out or None


def gateway_state(c: dict[str, int]) -> str:
    """The gateway's counters in a few words."""
    commands = sum(v for k, v in c.items() if k.startswith("commands_"))
    text = (f"gw: slaves {c.get('slaves_connected', 0)}, commands {commands}, "
            f"sent {c.get('frames_sent', 0)} frames {c.get('bytes_sent', 0) / 1e6:.1f} MB")
    for key, label in (("frames_dropped", "dropped"), ("reconnections", "reconnections"),
                       ("decode_failures", "bad JSON"), ("handshakes_refused", "refused")):
        if c.get(key):
            text += f", {label} {c[key]}"
    return text


class GatewayWatch:
    """Asks the gateway for its counters (SIGUSR1) and reads them from its log."""

    def __init__(self, pid: int, log_path: str) -> None:
        self.pid = pid
        self.log_path = log_path
        self.offset = 0
        self.latest: dict[str, int] | None = None

    def poll(self) -> None:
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
        try:
            os.kill(self.pid, signal.SIGUSR1)
        except OSError:
            pass

    def text(self) -> str:
        return gateway_state(self.latest) if self.latest else ""


def follow(path: str, seconds: float, gateway: GatewayWatch | None = None) -> None:
    deadline = time.monotonic() + seconds if seconds > 0 else None
    while not os.path.exists(path):
        time.sleep(0.1)
    summary = Summary()
    with open(path, encoding="utf-8", errors="replace") as stream:
        next_tick = time.monotonic() + 1.0
        pending = ""
        while deadline is None or time.monotonic() < deadline:
            chunk = stream.read()
            if chunk:
                pending += chunk
                *lines, pending = pending.split("\n")
                for text in lines:
                    try:
                        summary.add(json.loads(text))
                    except ValueError:
                        pass
            else:
                time.sleep(0.05)
            if time.monotonic() >= next_tick:
                text = summary.line(time.strftime("%H:%M:%S"))
                if gateway:
                    gateway.poll()
                    if gateway.text():
                        text += "  ||  " + gateway.text()
                print(text, flush=True)
                latest = summary.latest
                summary = Summary()
                summary.latest = latest
                next_tick += 1.0


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("jsonl", help="the collector's output file")
    parser.add_argument("--seconds", type=float, default=0, help="stop after this long (0: never)")
    parser.add_argument("--gateway-pid", type=int, help="the gateway's process id, to show its counters")
    parser.add_argument("--gateway-log", help="the gateway's log file (with --gateway-pid)")
    args = parser.parse_args()
    gateway = None
    if args.gateway_pid and args.gateway_log:
        gateway = GatewayWatch(args.gateway_pid, args.gateway_log)
    try:
        follow(args.jsonl, args.seconds, gateway)
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
