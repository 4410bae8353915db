"""The run model: reads the collector's JSON lines and computes what the page
shows (counts per kind, transactions per second, elapsed-time percentiles,
the top SQL statements, the metric series, the sessions and the outages
between them, the distinct txids and every problem flagged)."""
from __future__ import annotations

import collections
import dataclasses
import datetime
import json
import math
from typing import Iterable, Iterator

from .delivery import Verdict, verdict
from .gateway_log import ledger
from .links import LinkTracker, Outage

TEXT_SQL = 2  # "type" of a text record that holds an SQL statement
PROFILE_SQL_EXECUTE = "sql_execute"

# Disconnect reasons that are an ordinary end of a connection.
ORDINARY_DISCONNECTS = {"eof", "closed"}

# At most this many examples are kept per problem kind.
PROBLEM_EXAMPLES = 20
# Time series are reduced to about this many points (buckets) for drawing.
MAX_POINTS = 1200
TOP_SQL = 10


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
        self.txids: set[int] = set()  # distinct txids of the transaction records
        self.tx_with_id = 0  # transaction records that carry a txid
        self.links = LinkTracker()
        self.gateway: dict[str, int] | None = None  # the gateway's last counters line, when given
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
        self.links.add(t, line)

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
            txid = number(value.get("txid"))
            if txid is not None:
                self.tx_with_id += 1
                self.txids.add(int(txid))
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

    @property
    def outages(self) -> list[Outage]:
        """Times without a session between two sessions (see links.py)."""
        return self.links.outages

    def delivery(self) -> Verdict:
        """Whether every transaction arrived: the transaction records' txids
        against the gateway's counters, when they were given."""
        return verdict(self.tx_with_id, len(self.txids),
                       ledger(self.gateway) if self.gateway else None)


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
