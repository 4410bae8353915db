#!/usr/bin/env python3
"""Turns the local collector's JSON lines into one self-contained HTML page:
throughput, transaction elapsed times, the top SQL statements, the slaves' and
the host's figures over time, every record kind seen and every problem the
collector flagged. Standard library only; the page needs no network (inline
CSS and SVG, no script, no external font).

Usage: halvoren_report.py COLLECTOR_JSONL [-o REPORT_HTML] [--title TEXT]
"""
from __future__ import annotations

import argparse
import collections
import dataclasses
import datetime
import html
import json
import math
import os
import sys
from typing import Iterable, Iterator

# Keys of the real-time metric record (category 722, record "realtime_metric").
METRIC_PROC_CPU = "401"  # CPU of the live slave processes, summed, percent of one processor
METRIC_HOST_LOAD = "402"  # host load average over one minute
METRIC_HOST_MEM = "422"  # host memory in use, MiB
METRIC_HOST_MEM_RATE = "423"  # host memory in use, percent of total
METRIC_PROC_MEM = "424"  # resident memory of the live slave processes, summed, MiB
METRIC_ARRIVAL_RATE = "601"  # transaction arrivals per second

TEXT_SQL = 2  # "type" of a text record that holds an SQL statement
PROFILE_SQL_EXECUTE = "sql_execute"

# Disconnect reasons that are an ordinary end of a connection.
ORDINARY_DISCONNECTS = {"eof", "closed"}

# At most this many examples are kept per problem kind.
PROBLEM_EXAMPLES = 20
# Time series are reduced to about this many points (buckets) for drawing.
MAX_POINTS = 1200
TOP_SQL = 10
# Beyond this many buckets, counts per bucket are drawn as a line over an area.
DENSE = 240


# --------------------------------------------------------------------------
# Reading and computing


def number(value: object) -> float | int | None:
    """The value as a number, or None (booleans and texts are not numbers)."""
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        return None
    if isinstance(value, float) and not math.isfinite(value):
        return None
    return value


def typed_number(value: object) -> float | int | None:
    """A typed value such as {"Float": 1.5} or {"Int": 3} as a number."""
    if isinstance(value, dict) and len(value) == 1:
        return number(next(iter(value.values())))
    return number(value)


def parse_time(text: object) -> datetime.datetime | None:
    if not isinstance(text, str):
        return None
    try:
        moment = datetime.datetime.fromisoformat(text)
    except ValueError:
        return None
    if moment.tzinfo is None:
        moment = moment.astimezone()
    return moment


def percentile(sorted_values: list, p: float):
    """Nearest-rank percentile of values sorted ascending: the smallest value
    with at least p percent of all values at or below it. None when empty."""
    if not sorted_values:
        return None
    rank = max(1, math.ceil(p / 100.0 * len(sorted_values)))
    return sorted_values[min(rank, len(sorted_values)) - 1]


@dataclasses.dataclass
class Problem:
    """One line the collector flagged (or that could not be read)."""

    kind: str
    line: int
    time: str
    conn: object
    detail: str


@dataclasses.dataclass
class SqlStat:
    query_hash: int
    count: int = 0
    total_ms: float = 0
    max_ms: float = 0
    min_bound: int | None = None
    max_bound: int | None = None
    bound_total: int = 0
    inline_total: int = 0
    collector_text: str | None = None  # the "sql" the collector put on the entry

    def add(self, elapsed: float | None, bound: int, inline: int) -> None:
        self.count += 1
        if elapsed is not None:
            self.total_ms += elapsed
            self.max_ms = max(self.max_ms, elapsed)
        self.min_bound = bound if self.min_bound is None else min(self.min_bound, bound)
        self.max_bound = bound if self.max_bound is None else max(self.max_bound, bound)
        self.bound_total += bound
        self.inline_total += inline

    @property
    def avg_ms(self) -> float:
        return self.total_ms / self.count if self.count else 0.0

    @property
    def bound_label(self) -> str:
        """Bound parameters per execution: "2", or "1–3" when they vary."""
        if self.min_bound is None:
            return "–"
        if self.min_bound == self.max_bound:
            return str(self.min_bound)
        return f"{self.min_bound}–{self.max_bound}"


class Run:
    """Everything the report shows, gathered from the collector's lines."""

    def __init__(self) -> None:
        self.lines = 0  # non-blank lines read
        self.unreadable = 0  # lines skipped: not JSON objects or cut short
        self.first: datetime.datetime | None = None
        self.last: datetime.datetime | None = None
        self.records: collections.Counter[str] = collections.Counter()
        self.others: collections.Counter[str] = collections.Counter()
        self.tx_times: list[float] = []  # epoch seconds of each transaction's line
        self.tx_elapsed: list[float] = []  # ms
        self.tx_errors = 0
        self.series: dict[str, list[tuple[float, float]]] = collections.defaultdict(list)
        self.texts: dict[tuple[int, int], str] = {}  # (type, hash) -> text
        self.sql: dict[int, SqlStat] = {}
        self.problems: collections.Counter[str] = collections.Counter()
        self.problem_examples: dict[str, list[Problem]] = collections.defaultdict(list)

    # -- reading

    def read_lines(self, lines: Iterable[tuple[int, str, bool]]) -> None:
        """Takes (line number, text, complete) triples; `complete` is False for
        a last line without its line break (a file still being written, or a
        writer stopped half-way)."""
        for number_, text, complete in lines:
            if not text.strip():
                continue
            self.lines += 1
            try:
                line = json.loads(text)
            except (ValueError, RecursionError) as error:  # RecursionError: absurdly deep nesting
                self.unreadable += 1
                reason = "truncated last line" if not complete else "not JSON"
                self.flag(reason, number_, {}, f"{error}: {shorten(text, 120)}")
                continue
            if not isinstance(line, dict):
                self.unreadable += 1
                self.flag("not a JSON object", number_, {}, shorten(text, 120))
                continue
            try:
                self.add(number_, line)
            except (TypeError, ValueError, AttributeError, OverflowError) as error:
                # A line whose fields have unexpected types: counted, never fatal.
                self.unreadable += 1
                self.flag("unexpected field types", number_, line, f"{error}: {shorten(text, 120)}")

    def flag(self, kind: str, line_number: int, line: dict, detail: str) -> None:
        self.problems[kind] += 1
        examples = self.problem_examples[kind]
        if len(examples) < PROBLEM_EXAMPLES:
            when = line.get("time")
            examples.append(Problem(kind, line_number, when if isinstance(when, str) else "",
                                    line.get("conn"), detail))

    def add(self, n: int, line: dict) -> None:
        moment = parse_time(line.get("time"))
        t = moment.timestamp() if moment else None
        if moment:
            if self.first is None or moment < self.first:
                self.first = moment
            if self.last is None or moment > self.last:
                self.last = moment

        event = line.get("event")
        if isinstance(event, str):
            self.others[f"event {event}"] += 1
            self.check_event(n, line, event)
            return
        kind = line.get("kind")
        if kind == "malformed":
            self.others["malformed frame"] += 1
            self.flag("malformed frame", n, line, f"{line.get('error')} (hex {shorten(str(line.get('hex')), 60)})")
            return
        if "kind_byte" in line:
            self.flag("unexpected envelope kind byte", n, line,
                      f"kind byte {line.get('kind_byte')}, category {line.get('category')}")
        if "error" in line:
            self.flag("undecodable value", n, line,
                      f"{line.get('error')} (category {line.get('category')}, method {line.get('method')})")
        if "trailing_hex" in line:
            self.flag("bytes after a value", n, line,
                      f"trailing {shorten(str(line.get('trailing_hex')), 60)} "
                      f"(category {line.get('category')}, method {line.get('method')})")
        value = line.get("value")
        if isinstance(value, dict) and isinstance(value.get("record"), str):
            self.add_record(n, line, value, t)
        elif kind in ("request", "response"):
            label = kind
            if kind == "request":
                label = f"request {line.get('category')}/{line.get('method')}"
            self.others[label] += 1
        else:
            self.others["other line"] += 1

    def check_event(self, n: int, line: dict, event: str) -> None:
        if event == "error":
            self.flag("collector error", n, line, str(line.get("message")))
        elif event == "preface" and line.get("ok") is False:
            self.flag("bad preface echo", n, line, f"received {shorten(str(line.get('received')), 80)}")
        elif event == "disconnected" and line.get("reason") not in ORDINARY_DISCONNECTS:
            self.flag("connection dropped", n, line, str(line.get("reason")))

    def add_record(self, n: int, line: dict, value: dict, t: float | None) -> None:
        record = value["record"]
        self.records[record] += 1
        if record == "unknown":
            self.flag("undecodable record", n, line, f"kind {value.get('kind')}: {value.get('error')}")
        elif record == "transaction":
            elapsed = number(value.get("elapsed"))
            if elapsed is not None:
                self.tx_elapsed.append(elapsed)
            if t is not None:
                self.tx_times.append(t)
            code = number(value.get("error_code"))
            if code:
                self.tx_errors += 1
        elif record == "text":
            kind, key, text = number(value.get("type")), number(value.get("hash")), value.get("text")
            if kind is not None and key is not None and isinstance(text, str):
                self.texts[(int(kind), int(key))] = text
        elif record == "profile":
            self.add_profile(n, line, value)
        elif t is None:
            return
        elif record == "realtime_metric":
            metrics = value.get("metrics")
            if isinstance(metrics, dict):
                for key, figure in metrics.items():
                    figure = typed_number(figure)
                    if figure is not None:
                        self.series[f"metric {key}"].append((t, figure))
        elif record == "cpu_time":
            for key in ("user", "system", "iowait", "nice"):
                figure = number(value.get(key))
                if figure is not None:
                    self.series[f"cpu {key}"].append((t, figure * 100.0))
        elif record == "db_connection":
            for key in ("total", "active"):
                figure = number(value.get(key))
                if figure is not None:
                    self.series[f"db {key}"].append((t, figure))

    def add_profile(self, n: int, line: dict, value: dict) -> None:
        entries = value.get("entries")
        if not isinstance(entries, list):
            return
        for entry in entries:
            if not isinstance(entry, dict):
                continue
            if "data_hex" in entry:
                self.flag("profile entry of an unknown type", n, line,
                          f"type {entry.get('type')} in the profile of txid {value.get('txid')}")
                continue
            if entry.get("name") != PROFILE_SQL_EXECUTE:
                continue
            data = entry.get("data")
            if not isinstance(data, dict):
                continue
            key = number(data.get("query_hash"))
            if key is None:
                continue
            key = int(key)
            stat = self.sql.get(key)
            if stat is None:
                stat = self.sql[key] = SqlStat(key)
            bound = data.get("bound_params")
            inline = data.get("inline_params")
            stat.add(number(data.get("elapsed_time")),
                     len(bound) if isinstance(bound, list) else 0,
                     len(inline) if isinstance(inline, list) else 0)
            if stat.collector_text is None and isinstance(entry.get("sql"), str):
                stat.collector_text = entry["sql"]

    # -- results

    def sql_text(self, query_hash: int) -> str | None:
        """The registered text of an SQL hash: the text record of type SQL with
        that hash, else the statement the collector attached to the entry."""
        text = self.texts.get((TEXT_SQL, query_hash))
        if text is None:
            text = self.sql[query_hash].collector_text if query_hash in self.sql else None
        return text

    def top_sql_by_time(self, limit: int = TOP_SQL) -> list[SqlStat]:
        return sorted(self.sql.values(), key=lambda s: (-s.total_ms, -s.count, s.query_hash))[:limit]

    def top_sql_by_count(self, limit: int = TOP_SQL) -> list[SqlStat]:
        return sorted(self.sql.values(), key=lambda s: (-s.count, -s.total_ms, s.query_hash))[:limit]

    def elapsed_stats(self) -> dict[str, float] | None:
        values = sorted(self.tx_elapsed)
        if not values:
            return None
        return {
            "count": len(values),
            "min": values[0],
            "mean": sum(values) / len(values),
            "p50": percentile(values, 50),
            "p90": percentile(values, 90),
            "p99": percentile(values, 99),
            "max": values[-1],
        }

    def span(self) -> tuple[float, float] | None:
        if self.first is None or self.last is None:
            return None
        return self.first.timestamp(), self.last.timestamp()

    def tx_per_second(self) -> list[tuple[float, float]]:
        """Transactions per second: one point per bucket (one second, or wider
        for long runs), at the bucket's start, including empty buckets."""
        span = self.span()
        if span is None or not self.tx_times:
            return []
        start = math.floor(span[0])
        seconds = max(1, math.ceil(span[1] - start + 1e-9))
        width = max(1, math.ceil(seconds / MAX_POINTS))
        buckets = [0] * math.ceil(seconds / width)
        for t in self.tx_times:
            index = min(len(buckets) - 1, int((t - start) // width))
            buckets[index] += 1
        return [(start + i * width, count / width) for i, count in enumerate(buckets)]

    def metric(self, name: str) -> list[tuple[float, float]]:
        return reduce_points(sorted(self.series.get(name, [])), MAX_POINTS)


def reduce_points(points: list[tuple[float, float]], limit: int) -> list[tuple[float, float]]:
    """Averages consecutive points into at most about `limit` buckets."""
    if len(points) <= limit:
        return points
    step = math.ceil(len(points) / limit)
    reduced = []
    for i in range(0, len(points), step):
        chunk = points[i:i + step]
        reduced.append((sum(p[0] for p in chunk) / len(chunk), sum(p[1] for p in chunk) / len(chunk)))
    return reduced


def numbered_lines(data: bytes) -> Iterator[tuple[int, str, bool]]:
    """Splits the file's bytes into (line number, text, complete) triples."""
    parts = data.split(b"\n")
    for index, raw in enumerate(parts):
        complete = index < len(parts) - 1
        if not complete and not raw:
            break
        yield index + 1, raw.decode("utf-8", errors="replace"), complete


def read_run(path: str) -> Run:
    run = Run()
    with open(path, "rb") as stream:
        run.read_lines(numbered_lines(stream.read()))
    return run


def shorten(text: str, limit: int) -> str:
    return text if len(text) <= limit else text[:limit - 1] + "…"


# --------------------------------------------------------------------------
# Charts (inline SVG)

# One colour per figure, used for it everywhere on the page.
COLOURS = {
    "tx": "#2563eb",
    "arrival": "#ea580c",
    "hist": "#0891b2",
    "p50": "#16a34a",
    "p90": "#d97706",
    "p99": "#dc2626",
    "proc_cpu": "#7c3aed",
    "proc_mem": "#0d9488",
    "load": "#be185d",
    "host_mem": "#4f46e5",
    "cpu_user": "#2563eb",
    "cpu_system": "#dc2626",
    "cpu_iowait": "#d97706",
    "db_total": "#0369a1",
    "db_active": "#16a34a",
}

FONT = "system-ui, -apple-system, 'Segoe UI', Roboto, 'DejaVu Sans', sans-serif"


@dataclasses.dataclass
class Series:
    name: str
    colour: str
    points: list[tuple[float, float]]
    style: str = "line"  # "line" or "steps" (a filled step area, for counts per bucket)


def nice_step(raw: float) -> float:
    """A round step (1, 2, 2.5 or 5 times a power of ten) at least `raw`."""
    if raw <= 0:
        return 1.0
    power = 10 ** math.floor(math.log10(raw))
    for factor in (1, 2, 2.5, 5, 10):
        if factor * power >= raw - 1e-12:
            return factor * power
    return 10 * power


def value_ticks(top: float, count: int = 5) -> tuple[float, list[float]]:
    """Axis maximum and tick values from 0 for values up to `top`."""
    if top <= 0:
        top = 1.0  # all zero: an axis up to 1, with the line on its floor
    step = nice_step(top / count)
    maximum = step * math.ceil(top / step - 1e-9) if top > 0 else step
    if maximum <= 0:
        maximum = step
    ticks = [i * step for i in range(int(round(maximum / step)) + 1)]
    return maximum, ticks


def format_value(value: float, step: float | None = None) -> str:
    if step is not None and step < 1:
        decimals = min(3, max(1, -math.floor(math.log10(step) + 1e-9)))
        return f"{value:.{decimals}f}"
    if abs(value) >= 10000:
        return f"{value:,.0f}"
    if value == int(value):
        return f"{int(value)}"
    return f"{value:.1f}"


TIME_STEPS = [1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200, 10800, 21600, 43200, 86400]


def time_ticks(start: float, end: float, count: int) -> list[float]:
    span = max(end - start, 1.0)
    step = next((s for s in TIME_STEPS if span / s <= count), TIME_STEPS[-1])
    first = math.ceil(start / step) * step
    ticks = []
    t = first
    while t <= end + 1e-9 and len(ticks) < 100:
        ticks.append(t)
        t += step
    return ticks


class Clock:
    """Formats epoch seconds as wall-clock times in the collector's time zone."""

    def __init__(self, zone: datetime.tzinfo | None) -> None:
        self.zone = zone or datetime.timezone.utc

    def label(self, t: float) -> str:
        return datetime.datetime.fromtimestamp(t, self.zone).strftime("%H:%M:%S")

    def zone_name(self) -> str:
        offset = datetime.datetime.now(self.zone).utcoffset() or datetime.timedelta(0)
        minutes = int(offset.total_seconds() // 60)
        sign = "+" if minutes >= 0 else "−"
        return f"UTC{sign}{abs(minutes) // 60:02d}:{abs(minutes) % 60:02d}"


def svg_text(x: float, y: float, text: str, anchor: str = "middle", cls: str = "tick", extra: str = "") -> str:
    return (f'<text x="{x:.1f}" y="{y:.1f}" text-anchor="{anchor}" class="{cls}"{extra}>'
            f"{html.escape(text)}</text>")


def empty_chart(chart_id: str, title: str, message: str, width: int, height: int) -> str:
    return (f'<figure class="chart-box"><figcaption>{html.escape(title)}</figcaption>'
            f'<svg id="{chart_id}" class="chart empty" viewBox="0 0 {width} {height}" role="img" '
            f'aria-label="{html.escape(title)}: {html.escape(message)}">'
            f'<rect x="0.5" y="0.5" width="{width - 1}" height="{height - 1}" rx="6" class="placeholder"/>'
            f'{svg_text(width / 2, height / 2, message, cls="nodata")}</svg></figure>')


def time_chart(chart_id: str, title: str, unit: str, series: list[Series], clock: Clock,
               span: tuple[float, float] | None, width: int = 1120, height: int = 280,
               note: str = "") -> str:
    """A chart of figures over time: x is wall-clock time, y starts at 0."""
    drawn = [s for s in series if s.points]
    if not drawn or span is None:
        return empty_chart(chart_id, title, "no data in this run", width, height)
    left, right, top, bottom = 64, 18, 50, 46
    plot_w, plot_h = width - left - right, height - top - bottom
    start, end = span
    for s in drawn:
        start = min(start, s.points[0][0])
        end = max(end, s.points[-1][0] + (1 if s.style == "steps" else 0))
    if end - start < 1:
        end = start + 1
    peak = max(v for s in drawn for _, v in s.points)
    maximum, ticks = value_ticks(peak)
    step = ticks[1] - ticks[0] if len(ticks) > 1 else maximum

    def x(t: float) -> float:
        return left + (t - start) / (end - start) * plot_w

    def y(v: float) -> float:
        return top + plot_h - v / maximum * plot_h

    out = [f'<figure class="chart-box"><figcaption>{html.escape(title)}'
           + (f' <span class="note">{html.escape(note)}</span>' if note else "")
           + f'</figcaption><svg id="{chart_id}" class="chart" viewBox="0 0 {width} {height}" '
           f'role="img" aria-label="{html.escape(title)}">']
    out.append(plot_area(left, top, plot_w, plot_h))
    # Grid and value axis.
    for v in ticks:
        out.append(f'<line x1="{left}" x2="{left + plot_w}" y1="{y(v):.1f}" y2="{y(v):.1f}" class="grid"/>')
        out.append(svg_text(left - 8, y(v) + 4, format_value(v, step), anchor="end"))
    out.append(svg_text(8, top - 12, unit, anchor="start", cls="axis-title"))
    # Time axis.
    count = max(5, plot_w // 100)
    for t in time_ticks(start, end, count):
        out.append(f'<line x1="{x(t):.1f}" x2="{x(t):.1f}" y1="{top + plot_h}" y2="{top + plot_h + 5}" class="axis"/>')
        out.append(svg_text(x(t), top + plot_h + 18, clock.label(t), anchor=tick_anchor(x(t), left + plot_w)))
    out.append(f'<line x1="{left}" x2="{left + plot_w}" y1="{top + plot_h}" y2="{top + plot_h}" class="axis"/>')
    out.append(svg_text(left + plot_w, height - 6, f"time ({clock.zone_name()})", anchor="end", cls="axis-title"))
    # Series.
    gap = max(3.5, 3 * (end - start) / MAX_POINTS)
    for s in drawn:
        name = html.escape(s.name)
        if s.style == "steps" and len(s.points) <= DENSE:
            path = step_area(s.points, x, y, top + plot_h)
            out.append(f'<path class="series area" d="{path}" fill="{s.colour}" fill-opacity="0.22" '
                       f'stroke="{s.colour}" stroke-width="1.5" data-series="{name}"><title>{name}</title></path>')
        elif s.style == "steps":
            # Too many steps to tell apart: a filled area under a line through
            # the middle of each bucket.
            bucket = s.points[1][0] - s.points[0][0]
            middle = [(t + bucket / 2, v) for t, v in s.points]
            path = line_path(middle, x, y, math.inf)
            area = (f"M{x(middle[0][0]):.1f},{top + plot_h:.1f} L" + path[1:]
                    + f" L{x(middle[-1][0]):.1f},{top + plot_h:.1f} Z")
            out.append(f'<path class="area" d="{area}" fill="{s.colour}" fill-opacity="0.18" stroke="none"/>')
            out.append(f'<path class="series line" d="{path}" fill="none" stroke="{s.colour}" '
                       f'stroke-width="1.2" stroke-linejoin="round" data-series="{name}"><title>{name}</title></path>')
        else:
            path = line_path(s.points, x, y, gap)
            out.append(f'<path class="series line" d="{path}" fill="none" stroke="{s.colour}" '
                       f'stroke-width="2" stroke-linejoin="round" stroke-linecap="round" '
                       f'data-series="{name}"><title>{name}</title></path>')
            if len(s.points) == 1:  # one sample: a dot, since a path of one point is invisible
                px, py = x(s.points[0][0]), y(s.points[0][1])
                out.append(f'<circle class="series dot" cx="{px:.1f}" cy="{py:.1f}" r="3" fill="{s.colour}"/>')
    # Legend: name and last value (and the peak, when there is room).
    lx = 8
    for s in drawn:
        label = f"{s.name}: last {format_value(s.points[-1][1], step)}"
        if len(drawn) == 1 or width > 800:
            label += f", peak {format_value(max(v for _, v in s.points), step)}"
        out.append(legend_item(lx, s.colour, label))
        lx += legend_width(label)
    out.append("</svg></figure>")
    return "".join(out)


def plot_area(left: float, top: float, width: float, height: float) -> str:
    """The frame of the plotted data (without legend and axes), unpainted."""
    return f'<rect class="plot" x="{left}" y="{top}" width="{width}" height="{height}" fill="none"/>'


def tick_anchor(px: float, right_edge: float) -> str:
    """Labels close to the right end of an axis end there instead of being cut."""
    return "end" if px > right_edge - 28 else "middle"


def legend_item(x: float, colour: str, label: str) -> str:
    return (f'<rect x="{x:.1f}" y="5" width="12" height="12" rx="2" fill="{colour}"/>'
            + svg_text(x + 17, 15.5, label, anchor="start", cls="legend"))


def legend_width(label: str) -> float:
    return 34 + 7.2 * len(label)


def line_path(points, x, y, gap: float) -> str:
    parts = []
    previous = None
    for t, v in points:
        command = "M" if previous is None or t - previous > gap else "L"
        parts.append(f"{command}{x(t):.1f},{y(v):.1f}")
        previous = t
    return " ".join(parts)


def step_area(points, x, y, base: float) -> str:
    """A closed step outline: each point holds its value until the next one."""
    width = points[1][0] - points[0][0] if len(points) > 1 else 1.0
    parts = [f"M{x(points[0][0]):.1f},{base:.1f}"]
    for i, (t, v) in enumerate(points):
        t_next = points[i + 1][0] if i + 1 < len(points) else t + width
        parts.append(f"L{x(t):.1f},{y(v):.1f} L{x(t_next):.1f},{y(v):.1f}")
    parts.append(f"L{x(points[-1][0] + width):.1f},{base:.1f} Z")
    return " ".join(parts)


def histogram(values: list[float], bins: int = 40) -> tuple[list[tuple[float, float, int]], int]:
    """Equal-width bins from 0 (or below, for negative values) up to a round
    value just above the 99th percentile; values beyond go to an overflow
    count. Returns [(low, high, count)] and the overflow count."""
    ordered = sorted(values)
    if not ordered:
        return [], 0
    low = min(0.0, ordered[0])
    p99 = percentile(ordered, 99)
    top = ordered[-1] if ordered[-1] <= 1.5 * max(p99, 1e-9) else p99
    width = nice_step(max(top - low, 1e-9) / bins)
    if all(float(v).is_integer() for v in ordered):
        width = max(1.0, math.ceil(width))  # whole milliseconds: no bin narrower than one
    count = max(1, math.floor((top - low) / width) + 1)
    counts = [0] * count
    overflow = 0
    for v in ordered:
        index = math.floor((v - low) / width)
        if index >= count:
            overflow += 1
        else:
            counts[index] += 1
    return [(low + i * width, low + (i + 1) * width, c) for i, c in enumerate(counts)], overflow


def histogram_chart(chart_id: str, values: list[float], stats: dict | None,
                    width: int = 1120, height: int = 300) -> str:
    title = "Transaction elapsed time"
    if not values or stats is None:
        return empty_chart(chart_id, title, "no transactions in this run", width, height)
    bins, overflow = histogram(values)
    left, right, top, bottom = 64, 18, 50, 46
    plot_w, plot_h = width - left - right, height - top - bottom
    low, high = bins[0][0], bins[-1][1]
    slots = len(bins) + (1 if overflow else 0)
    slot_w = plot_w / slots
    peak = max(max(c for _, _, c in bins), overflow)
    maximum, ticks = value_ticks(peak)

    def y(v: float) -> float:
        return top + plot_h - v / maximum * plot_h

    out_area = plot_area(left, top, plot_w, plot_h)

    def x(v: float) -> float:
        return left + (v - low) / (high - low) * (plot_w - (slot_w if overflow else 0))

    out = [f'<figure class="chart-box"><figcaption>{title} <span class="note">'
           f'{stats["count"]:,} transactions; bars count the transactions in each range'
           f'</span></figcaption><svg id="{chart_id}" class="chart" viewBox="0 0 {width} {height}" '
           f'role="img" aria-label="{title} histogram">', out_area]
    for v in ticks:
        out.append(f'<line x1="{left}" x2="{left + plot_w}" y1="{y(v):.1f}" y2="{y(v):.1f}" class="grid"/>')
        out.append(svg_text(left - 8, y(v) + 4, format_value(v), anchor="end"))
    out.append(svg_text(8, top - 12, "transactions", anchor="start", cls="axis-title"))
    for i, (lo, hi, c) in enumerate(bins):
        if c:
            bx = left + i * slot_w
            out.append(f'<rect class="series bar" x="{bx + 0.5:.1f}" y="{y(c):.1f}" '
                       f'width="{max(slot_w - 1, 0.6):.1f}" height="{top + plot_h - y(c):.1f}" '
                       f'fill="{COLOURS["hist"]}"><title>{format_ms(lo)} – {format_ms(hi)}: {c:,}</title></rect>')
    if overflow:
        bx = left + len(bins) * slot_w
        out.append(f'<rect class="series bar overflow" x="{bx + 0.5:.1f}" y="{y(overflow):.1f}" '
                   f'width="{max(slot_w - 1, 0.6):.1f}" height="{top + plot_h - y(overflow):.1f}" '
                   f'fill="{COLOURS["hist"]}" fill-opacity="0.55"><title>≥ {format_ms(high)}: '
                   f'{overflow:,}</title></rect>')
        out.append(svg_text(bx + slot_w / 2, top + plot_h + 18, "more", cls="tick"))
    # Elapsed-time axis.
    axis_ticks = value_ticks(high - low, count=8)[1]
    for v in axis_ticks:
        if low + v > high + 1e-9:
            break
        px = x(low + v)
        out.append(f'<line x1="{px:.1f}" x2="{px:.1f}" y1="{top + plot_h}" y2="{top + plot_h + 5}" class="axis"/>')
        out.append(svg_text(px, top + plot_h + 18, format_value(low + v), anchor=tick_anchor(px, left + plot_w)))
    out.append(f'<line x1="{left}" x2="{left + plot_w}" y1="{top + plot_h}" y2="{top + plot_h}" class="axis"/>')
    out.append(svg_text(left + plot_w, height - 6, "elapsed time (ms)", anchor="end", cls="axis-title"))
    # Percentile markers.
    lx = 8
    for key in ("p50", "p90", "p99"):
        value = stats[key]
        px = min(x(value), left + plot_w - (slot_w if overflow else 0))
        colour = COLOURS[key]
        out.append(f'<line class="marker" x1="{px:.1f}" x2="{px:.1f}" y1="{top}" y2="{top + plot_h}" '
                   f'stroke="{colour}" stroke-width="2" stroke-dasharray="5 4"><title>{key} {format_ms(value)}'
                   f'</title></line>')
        label = f"{key} {format_ms(value)}"
        out.append(legend_item(lx, colour, label))
        lx += legend_width(label)
    out.append("</svg></figure>")
    return "".join(out)


def format_ms(value: float) -> str:
    if value >= 10000:
        return f"{value / 1000:,.1f} s"
    if value == int(value):
        return f"{int(value):,} ms"
    return f"{value:,.1f} ms"


# --------------------------------------------------------------------------
# The page

CSS = """
:root { --ink:#0f172a; --muted:#64748b; --line:#e2e8f0; --bg:#f8fafc; --card:#ffffff; --bad:#dc2626; --good:#16a34a; }
* { box-sizing: border-box; }
body { margin:0; background:var(--bg); color:var(--ink); font:14px/1.45 %(font)s; }
main { max-width:1180px; margin:0 auto; padding:24px 24px 48px; }
header h1 { font-size:24px; margin:0 0 4px; }
header .sub { color:var(--muted); }
section { background:var(--card); border:1px solid var(--line); border-radius:10px; padding:18px 20px; margin-top:18px; }
section h2 { font-size:17px; margin:0 0 12px; }
.cards { display:grid; grid-template-columns:repeat(auto-fit,minmax(118px,1fr)); gap:10px; margin-top:16px; }
.card { background:var(--card); border:1px solid var(--line); border-radius:10px; padding:10px 14px; }
.card .k { color:var(--muted); font-size:12px; text-transform:uppercase; letter-spacing:.04em; }
.card .v { font-size:21px; font-weight:600; margin-top:2px; white-space:nowrap; }
.card.bad .v { color:var(--bad); } .card.good .v { color:var(--good); }
figure.chart-box { margin:0; }
figcaption { font-weight:600; margin:0 0 4px; }
figcaption .note, .note { font-weight:400; color:var(--muted); font-size:13px; }
svg.chart { width:100%%; height:auto; display:block; font-family:%(font)s; }
svg .grid { stroke:#eef2f7; stroke-width:1; }
svg .axis { stroke:#94a3b8; stroke-width:1; }
svg .tick { font-size:12px; fill:#475569; }
svg .legend { font-size:12.5px; fill:#1e293b; }
svg .axis-title { font-size:12px; fill:#64748b; }
svg .nodata { font-size:15px; fill:#94a3b8; }
svg .placeholder { fill:#f8fafc; stroke:#e2e8f0; }
.grid2 { display:grid; grid-template-columns:1fr 1fr; gap:18px 22px; align-items:start; }
ul.where { margin:0; padding-left:16px; }
table { border-collapse:collapse; width:100%%; }
th, td { text-align:left; padding:6px 8px; border-bottom:1px solid var(--line); vertical-align:top; }
th { color:var(--muted); font-weight:600; font-size:12px; text-transform:uppercase; letter-spacing:.03em; }
td.n, th.n { text-align:right; font-variant-numeric:tabular-nums; white-space:nowrap; }
td.sql { font-family:'DejaVu Sans Mono', Menlo, Consolas, monospace; font-size:12.5px; white-space:pre-wrap; word-break:break-word; }
td.sql .hash, .muted { color:var(--muted); }
.share { display:block; height:4px; margin-top:4px; border-radius:2px; background:%(tx)s; }
.stats td { font-variant-numeric:tabular-nums; }
.ok { color:var(--good); font-weight:600; }
.problem-kind { color:var(--bad); font-weight:600; }
.empty-run { font-size:16px; padding:28px 20px; text-align:center; color:var(--muted); }
code { font-family:'DejaVu Sans Mono', Menlo, Consolas, monospace; font-size:12.5px; }
footer { color:var(--muted); font-size:12px; margin-top:18px; }
""" % {"font": FONT, "tx": COLOURS["tx"]}


def card(label: str, value: str, cls: str = "") -> str:
    return (f'<div class="card {cls}"><div class="k">{html.escape(label)}</div>'
            f'<div class="v">{html.escape(value)}</div></div>')


def sql_table(run: Run, stats: list[SqlStat], table_id: str, share_of: str) -> str:
    if not stats:
        return '<p class="muted">No SQL statements in the call profiles of this run.</p>'
    total_time = sum(s.total_ms for s in run.sql.values()) or 1
    total_count = sum(s.count for s in run.sql.values()) or 1
    rows = []
    for rank, s in enumerate(stats, 1):
        text = run.sql_text(s.query_hash)
        if text is None:
            statement = f'<span class="muted">(no text registered for hash {s.query_hash})</span>'
        else:
            statement = html.escape(shorten(text, 400))
        share = s.total_ms / total_time if share_of == "time" else s.count / total_count
        rows.append(
            f'<tr><td class="n">{rank}</td><td class="sql" title="hash {s.query_hash}">{statement}'
            f'<span class="share" style="width:{max(share * 100, 0.5):.1f}%"></span></td>'
            f'<td class="n">{s.count:,}</td><td class="n">{format_ms(s.total_ms)}</td>'
            f'<td class="n">{format_ms(round(s.avg_ms, 1))}</td><td class="n">{format_ms(s.max_ms)}</td>'
            f'<td class="n">{html.escape(s.bound_label)}</td></tr>')
    return (f'<table id="{table_id}"><thead><tr><th class="n">#</th><th>Statement</th>'
            f'<th class="n">Executions</th><th class="n">Total</th><th class="n">Average</th>'
            f'<th class="n">Max</th><th class="n" title="bound parameters per execution">Bound params</th>'
            f'</tr></thead><tbody>{"".join(rows)}</tbody></table>')


def kinds_table(title: str, counts: collections.Counter, table_id: str) -> str:
    if not counts:
        return f'<p class="muted">No {html.escape(title.lower())}.</p>'
    rows = "".join(f'<tr><td><code>{html.escape(name)}</code></td><td class="n">{count:,}</td></tr>'
                   for name, count in sorted(counts.items(), key=lambda kv: (-kv[1], kv[0])))
    return (f'<table id="{table_id}"><thead><tr><th>{html.escape(title)}</th><th class="n">Count</th></tr></thead>'
            f'<tbody>{rows}</tbody></table>')


def problems_section(run: Run) -> str:
    if not run.problems:
        return '<p class="ok" id="no-problems">No problems: every line was readable and the collector flagged nothing.</p>'
    rows = []
    for kind, count in sorted(run.problems.items(), key=lambda kv: (-kv[1], kv[0])):
        examples = run.problem_examples[kind]
        items = "".join(
            f'<li>line {p.line:,}{" · " + html.escape(p.time) if p.time else ""}'
            f'{" · conn " + html.escape(str(p.conn)) if p.conn is not None else ""}: '
            f'<code>{html.escape(shorten(p.detail, 240))}</code></li>' for p in examples)
        more = f'<li class="muted">… and {count - len(examples):,} more</li>' if count > len(examples) else ""
        rows.append(f'<tr><td class="problem-kind">{html.escape(kind)}</td><td class="n">{count:,}</td>'
                    f'<td><ul class="where">{items}{more}</ul></td></tr>')
    return (f'<table id="problems"><thead><tr><th>Problem</th><th class="n">Count</th><th>Where (first '
            f'{PROBLEM_EXAMPLES} of each)</th></tr></thead><tbody>{"".join(rows)}</tbody></table>')


def render(run: Run, source: str, title: str = "Halvoren agent run") -> str:
    clock = Clock(run.first.tzinfo if run.first else None)
    span = run.span()
    parts = [f'<!DOCTYPE html><html lang="en"><head><meta charset="utf-8">'
             f'<meta name="viewport" content="width=device-width, initial-scale=1">'
             f'<title>{html.escape(title)}</title><style>{CSS}</style></head><body><main>']
    if span:
        duration = span[1] - span[0]
        when = (f'{run.first.strftime("%Y-%m-%d %H:%M:%S")} – {run.last.strftime("%H:%M:%S")} '
                f'({clock.zone_name()}), {format_duration(duration)}')
    else:
        duration = 0.0
        when = "no timed lines"
    parts.append(f'<header><h1>{html.escape(title)}</h1><div class="sub">'
                 f'<code>{html.escape(source)}</code> · {html.escape(when)} · {run.lines:,} lines</div></header>')

    if run.lines == 0:
        parts.append('<section class="empty-run" id="empty-run">The collector file is empty: nothing reached '
                     'the collector, so there is nothing to show.</section>')
    else:
        stats = run.elapsed_stats()
        n_tx = len(run.tx_elapsed)
        tx_rate = n_tx / duration if duration > 0 else float(n_tx)
        sql_count = sum(s.count for s in run.sql.values())
        problems = sum(run.problems.values())
        cards = [
            card("Transactions", f"{n_tx:,}"),
            card("Per second", f"{tx_rate:.1f}"),
            card("Elapsed p50", format_ms(stats["p50"]) if stats else "–"),
            card("Elapsed p90", format_ms(stats["p90"]) if stats else "–"),
            card("Elapsed p99", format_ms(stats["p99"]) if stats else "–"),
            card("SQL calls", f"{sql_count:,}"),
            card("Records", f"{sum(run.records.values()):,}"),
            card("Problems", f"{problems:,}", "bad" if problems else "good"),
        ]
        parts.append(f'<div class="cards">{"".join(cards)}</div>')

        # Throughput.
        tx_series = Series("transactions/s", COLOURS["tx"], run.tx_per_second(), style="steps")
        arrival = Series("arrival rate (3 s average)", COLOURS["arrival"], run.metric(f"metric {METRIC_ARRIVAL_RATE}"))
        parts.append('<section id="throughput"><h2>Throughput</h2>'
                     + time_chart("chart-throughput", "Transactions finished and arriving", "per second",
                                  [tx_series, arrival], clock, span,
                                  note="finished: transaction records per second at the collector; "
                                       "arriving: the gateway's arrival-rate figure")
                     + "</section>")

        # Elapsed times.
        table = ""
        if stats:
            cells = "".join(f'<td class="n">{format_ms(round(stats[k], 1))}</td>'
                            for k in ("min", "mean", "p50", "p90", "p99", "max"))
            table = ('<table class="stats" id="elapsed-stats"><thead><tr><th class="n">Transactions</th>'
                     '<th class="n">Min</th><th class="n">Mean</th><th class="n">p50</th><th class="n">p90</th>'
                     '<th class="n">p99</th><th class="n">Max</th><th class="n">With error code</th></tr></thead>'
                     f'<tbody><tr><td class="n">{stats["count"]:,}</td>{cells}'
                     f'<td class="n">{run.tx_errors:,}</td></tr></tbody></table>')
        parts.append('<section id="elapsed"><h2>Elapsed time</h2>'
                     + histogram_chart("chart-elapsed", run.tx_elapsed, stats) + table
                     + '<p class="note">Percentiles are exact (nearest rank over every transaction).</p></section>')

        # SQL.
        parts.append('<section id="sql"><h2>Top SQL statements</h2>'
                     f'<p class="note">From the <code>sql_execute</code> entries of the call profiles '
                     f'({len(run.sql):,} distinct statements, {sql_count:,} executions); statements shown '
                     f'by the text registered for their hash. The bar shows the share of all SQL time '
                     f'(first table) or executions (second table).</p>'
                     '<h3>By total time</h3>' + sql_table(run, run.top_sql_by_time(), "sql-by-time", "time")
                     + '<h3>By executions</h3>' + sql_table(run, run.top_sql_by_count(), "sql-by-count", "count")
                     + "</section>")

        # Slaves and host.
        mem_rate = run.series.get(f"metric {METRIC_HOST_MEM_RATE}")
        mem_note = f"last {mem_rate[-1][1]:.1f}% of total" if mem_rate else ""
        half = dict(width=550, height=250)
        charts = [
            time_chart("chart-slave-cpu", "Slaves: CPU", "percent of one CPU",
                       [Series("slaves CPU", COLOURS["proc_cpu"], run.metric(f"metric {METRIC_PROC_CPU}"))],
                       clock, span, note="summed over live slaves", **half),
            time_chart("chart-slave-mem", "Slaves: resident memory", "MiB",
                       [Series("slaves RSS", COLOURS["proc_mem"], run.metric(f"metric {METRIC_PROC_MEM}"))],
                       clock, span, note="summed over live slaves", **half),
            time_chart("chart-host-load", "Host: load average", "1-minute load",
                       [Series("load", COLOURS["load"], run.metric(f"metric {METRIC_HOST_LOAD}"))],
                       clock, span, **half),
            time_chart("chart-host-mem", "Host: memory in use", "MiB",
                       [Series("memory in use", COLOURS["host_mem"], run.metric(f"metric {METRIC_HOST_MEM}"))],
                       clock, span, note=mem_note, **half),
            time_chart("chart-host-cpu", "Host: CPU time", "percent of all CPUs",
                       [Series("user", COLOURS["cpu_user"], run.metric("cpu user")),
                        Series("system", COLOURS["cpu_system"], run.metric("cpu system")),
                        Series("iowait", COLOURS["cpu_iowait"], run.metric("cpu iowait"))],
                       clock, span, **half),
            time_chart("chart-db", "Database connections", "connections",
                       [Series("total", COLOURS["db_total"], run.metric("db total")),
                        Series("active", COLOURS["db_active"], run.metric("db active"))],
                       clock, span, note="summed over slaves", **half),
        ]
        parts.append('<section id="resources"><h2>Slaves and host</h2><div class="grid2">'
                     + "".join(charts) + "</div></section>")

        # Kinds and problems.
        parts.append('<section id="kinds"><h2>What arrived</h2><div class="grid2">'
                     + kinds_table("Record", run.records, "record-kinds")
                     + kinds_table("Other line", run.others, "other-kinds") + "</div></section>")
    unreadable = (f" {run.unreadable:,} unreadable line(s) skipped." if run.unreadable else "")
    parts.append('<section id="problems-section"><h2>Problems</h2>'
                 + (problems_section(run) if run.lines else '<p class="muted">No lines.</p>')
                 + (f'<p class="note">{html.escape(unreadable.strip())}</p>' if unreadable else "")
                 + "</section>")
    parts.append(f'<footer>Generated {datetime.datetime.now().astimezone().strftime("%Y-%m-%d %H:%M:%S %Z")} '
                 f'by tools/report/halvoren_report.py from the collector\'s JSON lines.</footer>')
    parts.append("</main></body></html>\n")
    return "".join(parts)


def format_duration(seconds: float) -> str:
    seconds = int(round(seconds))
    if seconds < 60:
        return f"{seconds} s"
    if seconds < 3600:
        return f"{seconds // 60} min {seconds % 60:02d} s"
    return f"{seconds // 3600} h {seconds % 3600 // 60:02d} min"


def write_report(source: str, output: str, title: str = "Halvoren agent run") -> Run:
    run = read_run(source)
    page = render(run, os.path.basename(source) if source else source, title)
    temporary = output + ".tmp"
    with open(temporary, "w", encoding="utf-8") as stream:
        stream.write(page)
    os.replace(temporary, output)
    return run


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("jsonl", help="the collector's output file")
    parser.add_argument("-o", "--output", help="the HTML file to write (default: next to the input, report.html)")
    parser.add_argument("--title", default="Halvoren agent run", help="the page's title")
    args = parser.parse_args(argv)
    output = args.output or os.path.join(os.path.dirname(os.path.abspath(args.jsonl)), "report.html")
    try:
        run = write_report(args.jsonl, output, args.title)
    except OSError as error:
        print(f"report: {error}", file=sys.stderr)
        return 1
    skipped = f", {run.unreadable} unreadable line(s) skipped" if run.unreadable else ""
    print(f"report: {output} ({run.lines} lines{skipped})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
