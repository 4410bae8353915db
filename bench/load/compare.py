#!/usr/bin/env python3
"""The gateway against its floor: the same stream of typical "end_transaction"
messages (load.py's) sent to the real gateway and to halvoren-floor (which
only reads and parses them), in alternating rounds, both pinned to the same
core; this tool, the load tool and the data servers run on the other cores.

The messages come from halvoren-load (bench/load/load_tool.cc), which writes 8
slaves' sockets as fast as they take the bytes; a Python sender could not
keep one core busy. In the saturation rounds each gateway's data server is
halvoren-collector in its counting mode (--count-transactions: it prints only
the number of transaction records so far, never a frame), plain or TLS, which
outruns the gateway either way; a data server slower than the gateway would
let its outbound queue fill and drop frames, and a round would never see all
its transactions. --python-sink puts back this script's own counting sink
(fast enough over plain TCP only).

Latency: a second gateway, whose sink notes when each transaction record
arrives, gets messages from halvoren-load at a steady rate; halvoren-load
notes when each message left. Both times are taken where the bytes are
written and read, on CLOCK_MONOTONIC, so a late reader of the output lines
cannot add to them.

Prints one table: CPU per 1,000 transactions of each and their ratio,
saturation throughput (8 slaves, one core), latency, and peak RSS; and
appends the figures as one JSON line to a results file, so runs can be
compared. To read a throughput, the table also shows how busy the measured
core was, how long the process was runnable but waiting for its core (other
work on a shared machine), and the rate halvoren-load offered: a throughput
is the process's own only when busy and waiting add up to nearly 100%.

With --before DIR, the gateway of a second build directory (an earlier
version) runs in the same alternating rounds as the current one and the
floor, with a latency gateway of its own, so that before and after come from
one run; the table shows both, each with its ratio to the floor.

Data server sends: each gateway logs its counters on SIGUSR1, `link_writes`
among them (its write system calls to the data server); the difference over
a saturation round gives the sends per 1,000 transactions; `frames_dropped`
(after the last round) and `transactions_dropped` (per round) are stored with
the results.

With --tls, a third gateway whose link to its sink speaks TLS (a throwaway
CA and certificate made with the openssl command) takes part in the same
saturation rounds, and the table adds its CPU per 1,000 transactions and its
ratio to the plain gateway's: the cost of TLS; with --before as well, the
earlier build's gateway takes part over TLS too. A gateway that drops
frames (its outbound queue full: it wrote to its data server slower than it
made frames) ends its round when its counters account for every message
(`transactions_dropped`); the drops are stored with the results and shown.

Usage: bench/load/compare.py [--build DIR] [--rounds 3] [--count 20000]
                        [--rate 2000] [--latency-seconds 5] [--results FILE]
                        [--core 0] [--nice 0] [--label TEXT] [--tls]
                        [--before DIR] [--gateway-config FILE] [--python-sink]

With --gateway-config FILE, the sections in FILE are added to the
configuration of the current build's gateways only; with --before naming the
same build, one run compares a setting on (the gateway) and off (before),
for example the spool:  --before build --gateway-config spool.ini
"""
from __future__ import annotations

import argparse
import datetime
import json
import shutil
import os
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import load

SLAVES = 8
# txids of the messages: one width, so a message's length never changes.
TXID_BASE = 10**11
TXID_MARK = b"999999999999"


class Watcher:
    """Reads a process's output lines on a thread: counts what `count_line`
    matches, keeps the arrival times that the lines carry, and lets the
    caller wait for a count."""

    def __init__(self, process: subprocess.Popen, count_line) -> None:
        self.count = 0
        self.arrivals: dict[int, float] = {}
        self.answered = False
        self._count_line = count_line
        self._changed = threading.Condition()
        self._thread = threading.Thread(target=self._run, args=(process.stdout,), daemon=True)
        self._thread.start()

    def _run(self, stream) -> None:
        for line in stream:
            with self._changed:
                counted = self._count_line(line, self)
                if counted is not None:
                    self.count = counted
                self._changed.notify_all()

    def wait(self, test, limit: float) -> bool:
        deadline = time.monotonic() + limit
        with self._changed:
            while not test(self):
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self._changed.wait(left)
        return True


def floor_line(line: bytes, watcher: Watcher):
    if line.startswith(b"parsed "):
        return int(line.split()[1])
    return None


def latest_counters(data: bytes) -> tuple[dict[str, int] | None, int]:
    """The figures of the last whole "counters" line in `data` (a gateway's
    log from some offset on), and how many bytes of `data` the lines read
    took, so that the next look starts after them; None when no whole
    counters line is there yet."""
    found = None
    end = data.rfind(b"\n") + 1
    for line in data[:end].splitlines():
        words = line.split()
        # "YYYY/MM/DD HH:MM:SS counters key=value ..."
        if len(words) < 3 or words[2] != b"counters":
            continue
        figures = {}
        for word in words[3:]:
            key, _, value = word.partition(b"=")
            if value.isdigit():
                figures[key.decode()] = int(value)
        found = figures
    return found, end


class CounterLog:
    """A gateway's counters, read from the line it logs on SIGUSR1."""

    def __init__(self, log_path: str) -> None:
        self.log_path = log_path
        self.offset = 0

    def snapshot(self, pid: int, limit: float = 20) -> dict[str, int]:
        os.kill(pid, signal.SIGUSR1)
        deadline = time.monotonic() + limit
        while True:
            with open(self.log_path, "rb") as log:
                log.seek(self.offset)
                found, used = latest_counters(log.read())
            self.offset += used
            if found is not None:
                return found
            if time.monotonic() > deadline:
                raise SystemExit(f"compare: no counters line in {self.log_path}")
            time.sleep(0.01)


def sends_per_1000(before: dict[str, int], after: dict[str, int], transactions: int) -> float:
    """Data server write system calls per 1,000 transactions over a round."""
    return (after["link_writes"] - before["link_writes"]) / max(1, transactions) * 1000


class Target:
    def __init__(self, name: str, process: subprocess.Popen, socket_path: str,
                 watcher: Watcher, counters: CounterLog | None = None) -> None:
        self.name = name
        self.process = process
        self.socket_path = socket_path
        self.watcher = watcher
        self.counters = counters
        self.sends_per_1000: list[float] = []
        self.cpu_per_1000: list[float] = []
        self.throughput: list[float] = []
        self.busy: list[float] = []
        self.waiting: list[float] = []
        self.offered: list[float] = []
        self.slow_writes = 0
        self.frames_dropped = 0
        self.transactions_dropped: list[int] = []


def run_queue_seconds(pid: int) -> float:
    """Time the process's threads have spent runnable but waiting for a core
    (the second field of each thread's schedstat); 0 where it is not kept."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                total += int(f.read().split()[1])
        except (OSError, IndexError, ValueError):
            pass
    return total / 1e9


def run_load(load_tool: str, target: Target, param_file: str, count: int, first_txid: int,
             extra: list[str]) -> dict[str, float]:
    """Runs halvoren-load against the target; returns the figures of its
    "sent" line (messages, bytes, slaves, begin, end)."""
    done = subprocess.run(
        [load_tool, target.socket_path, param_file, str(count), "--slaves", str(SLAVES),
         "--first-txid", str(first_txid), "--mark", TXID_MARK.decode()] + extra,
        stdin=subprocess.DEVNULL, capture_output=True, timeout=300)
    if done.returncode != 0:
        raise SystemExit(f"compare: halvoren-load failed on {target.name}: "
                         f"{done.stderr.decode(errors='replace').strip()}")
    words = done.stdout.split()
    if not words or words[0] != b"sent":
        raise SystemExit(f"compare: halvoren-load said {done.stdout!r}")
    return {key.decode(): float(value) for key, value in (w.split(b"=") for w in words[1:])}


def wait_handled(target: Target, start_count: int, counted: dict[str, int] | None,
                 count: int, limit: float = 120) -> int:
    """Waits until the target has handled the `count` messages of a round:
    their transaction records have reached its data server, or its counters
    (`counted`: as the round began) say that the rest were dropped. Returns
    how many transactions were dropped."""
    deadline = time.monotonic() + limit
    while not target.watcher.wait(lambda w: w.count >= start_count + count, 1):
        if counted is not None:
            now = target.counters.snapshot(target.process.pid)
            dropped = now.get("transactions_dropped", 0) - counted.get("transactions_dropped", 0)
            if dropped and target.watcher.count - start_count + dropped >= count:
                return dropped
        if time.monotonic() > deadline:
            raise SystemExit(f"compare: {target.name} handled"
                             f" {target.watcher.count - start_count} of {count}")
    return 0


def saturate(target: Target, load_tool: str, param_file: str, count: int,
             next_txid: int) -> int:
    """Sends `count` messages as fast as the target takes them; notes its CPU
    per 1,000 and its throughput once it has handled them all."""
    start_count = target.watcher.count
    counted = target.counters.snapshot(target.process.pid) if target.counters else None
    cpu_before = load.cpu_seconds(target.process.pid)
    waiting_before = run_queue_seconds(target.process.pid)
    sent = run_load(load_tool, target, param_file, count, next_txid, [])
    target.transactions_dropped.append(wait_handled(target, start_count, counted, count))
    elapsed = time.monotonic() - sent["begin"]
    cpu = load.cpu_seconds(target.process.pid) - cpu_before
    waiting = run_queue_seconds(target.process.pid) - waiting_before
    if counted is not None:
        after = target.counters.snapshot(target.process.pid)
        target.sends_per_1000.append(sends_per_1000(counted, after, count))
        target.frames_dropped = after.get("frames_dropped", 0)
    target.cpu_per_1000.append(cpu / count * 1000)
    target.throughput.append(count / elapsed)
    target.busy.append(cpu / elapsed)
    target.waiting.append(waiting / elapsed)
    target.offered.append(count / max(1e-9, sent["end"] - sent["begin"]))
    return next_txid + count


def latency(gateway: Target, load_tool: str, param_file: str, rate: float, seconds: float,
            next_txid: int, work: str) -> tuple[int, list[float]]:
    """Sends at `rate` per second for `seconds` with a new txid each; returns
    how many were sent and each arrived message's time from the moment its
    bytes reached the gateway's socket to the moment its transaction record
    was read. Notes on the target how many of halvoren-load's writes took it
    over 1 ms (time not counted: it is the sender's, not the gateway's)."""
    total = int(rate * seconds)
    times_file = os.path.join(work, "sent.times")
    start_count = gateway.watcher.count
    waiting_before = run_queue_seconds(gateway.process.pid)
    load_run = run_load(load_tool, gateway, param_file, total, next_txid,
                        ["--rate", str(rate), "--times", times_file])
    sent: dict[int, float] = {}
    with open(times_file) as f:
        for line in f:
            txid, at = line.split()
            sent[int(txid)] = float(at)
    gateway.slow_writes = int(load_run.get("slow_writes", 0))
    gateway.watcher.wait(lambda w: w.count >= start_count + total, 60)
    gateway.waiting.append((run_queue_seconds(gateway.process.pid) - waiting_before)
                           / max(1e-9, load_run["end"] - load_run["begin"]))
    arrivals = gateway.watcher.arrivals
    return total, [arrivals[t] - s for t, s in sent.items() if t in arrivals]


def percentile(values: list[float], p: float) -> float:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(p / 100 * len(ordered)))] if ordered else float("nan")


PREFACE = b"Halvoren5Protocol"
# A transaction record request: category 722, method 2, kind 6, 22 elements,
# Byte 5 first.
TRANSACTION_REQUEST = b"\x02\xd2\x02\x00\x00\x00\x06\x16\x01\x05"


def read_exact(link: socket.socket, n: int) -> bytes:
    data = b""
    while len(data) < n:
        chunk = link.recv(n - len(data))
        if not chunk:
            raise SystemExit("sink: the gateway closed the link")
        data += chunk
    return data


def record_txid(data: bytes, at: int) -> tuple[int, int] | None:
    """The transaction id of a transaction record whose elements after the
    first start at `at` (nine Numbers, each its width and its bytes, then the
    Int64 id as 08 and 8 bytes), and the offset after it; None when `data`
    ends first, an id of -1 when the bytes are not such a record."""
    for _ in range(9):
        if at >= len(data):
            return None
        at += 1 + data[at]
    if at + 9 > len(data):
        return None
    if data[at] != 8:
        return -1, at
    return int.from_bytes(data[at + 1:at + 9], "big"), at + 9


def transaction_ids(data: bytes) -> tuple[list[str], int]:
    """The ids of the transaction records in `data`, and the offset from
    which `data` must be kept to read the next ones (a record cut short, or
    the bytes that may begin one)."""
    ids = []
    keep = max(0, len(data) - (len(TRANSACTION_REQUEST) - 1))
    at = data.find(TRANSACTION_REQUEST)
    while at >= 0:
        found = record_txid(data, at + len(TRANSACTION_REQUEST))
        if found is None:  # the record goes on in the next chunk
            return ids, at
        txid, after = found
        if txid >= 0:
            ids.append(str(txid))
        keep = max(keep, after)
        at = data.find(TRANSACTION_REQUEST, after)
    return ids, keep


def count_records(link: socket.socket, out=None) -> int:
    """Counts transaction records until the gateway closes the link, printing
    "count N" after each read that found some. One buffer is read into again
    and again, its head holding the last bytes of the read before (where a
    record may have begun), so no byte is copied but those few."""
    keep = len(TRANSACTION_REQUEST) - 1
    buffer = bytearray(keep + (1 << 20))
    view = memoryview(buffer)
    out = out or sys.stdout.buffer
    count = 0
    filled = 0  # bytes of the previous read kept at the head
    while True:
        n = link.recv_into(view[filled:])
        if n == 0:
            return 0
        end = filled + n
        found = buffer.count(TRANSACTION_REQUEST, 0, end)
        if found:
            count += found
            out.write(b"count %d\n" % count)
            out.flush()
        filled = min(keep, end)
        buffer[:filled] = view[end - filled:end]


def make_certificates(folder: str) -> tuple[str, str, str]:
    """A throwaway CA and a certificate for 127.0.0.1 signed by it; returns
    the paths of the CA, the certificate and its key."""
    script = r"""set -e
cd "$1"
umask 077
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1.key"; }
key ca
openssl req -x509 -new -key ca.key -out ca.pem -subj /CN=compare-ca -days 1 \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign
key server
openssl req -new -key server.key -out server.csr -subj /CN=127.0.0.1
printf 'subjectAltName=IP:127.0.0.1\n' >server.ext
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 1 \
  -extfile server.ext -out server.pem
"""
    subprocess.run(["sh", "-c", script, "sh", folder], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return (os.path.join(folder, "ca.pem"), os.path.join(folder, "server.pem"),
            os.path.join(folder, "server.key"))


def sink(port_file: str, stamp: bool) -> int:
    """A data server that only takes bytes: it sends the preface, accepts the
    session and then counts the transaction records it receives, printing
    "count N" as the count grows; with `stamp`, "at SECONDS TXID..." instead,
    SECONDS being the time the bytes were read. The latency rounds' data
    server; the saturation rounds' with --python-sink."""
    server = socket.create_server(("127.0.0.1", 0))
    with open(port_file + ".tmp", "w") as f:
        f.write(f"{server.getsockname()[1]}\n")
    os.rename(port_file + ".tmp", port_file)
    link, _ = server.accept()
    link.sendall(PREFACE)
    if read_exact(link, len(PREFACE)) != PREFACE:
        raise SystemExit("sink: no preface echo")
    length = int.from_bytes(read_exact(link, 4), "big")
    session = read_exact(link, length)
    request_id = session[6:10]  # after the flag, the stream id and the kind
    value = b"\x32\x00\x00\x00\x01\x06result\x12\x00\x02OK"
    payload = b"\x01" + request_id + b"\x01" + value
    link.sendall((len(payload) + 5).to_bytes(4, "big") + b"\x00" + (1).to_bytes(4, "big") + payload)
    print("answered", flush=True)
    if not stamp:
        return count_records(link)
    tail = b""
    while True:
        chunk = link.recv(1 << 20)
        now = time.monotonic()
        if not chunk:
            return 0
        data = tail + chunk
        ids, keep = transaction_ids(data)
        tail = data[keep:]
        if ids:
            print(f"at {now:.6f} {' '.join(ids)}", flush=True)


def sink_line(line: bytes, watcher: Watcher):
    if line.startswith(b"count "):
        return int(line.split()[1])
    if line.startswith(b"at "):
        words = line.split()
        at = float(words[1])
        for word in words[2:]:
            watcher.arrivals[int(word)] = at
        return watcher.count + len(words) - 2
    watcher.answered = watcher.answered or line.startswith(b"answered")
    return None


def collector_line(line: bytes, watcher: Watcher):
    """The count of a line of halvoren-collector --count-transactions, which
    prints {"time":..,"conn":N,"event":"transactions","count":N} after each
    read that found transaction records; its session line tells that the
    session was answered."""
    if b'"event":"transactions"' in line:
        return json.loads(line)["count"]
    watcher.answered = watcher.answered or b'"event":"session"' in line
    return None


def summary(target: Target) -> dict[str, float]:
    """The medians of a target's saturation rounds."""
    def median(values: list[float]) -> float:
        return statistics.median(values) if values else float("nan")
    return {
        "cpu": median(target.cpu_per_1000),
        "throughput": median(target.throughput),
        "busy": median(target.busy),
        "waiting": median(target.waiting),
        "offered": median(target.offered),
        "sends": median(target.sends_per_1000),
    }


def format_table(figures: dict[str, dict], rate: float) -> list[str]:
    """The table of a run. `figures` holds, by target name ("gateway",
    "floor", and "before", "gateway_tls" and "before_tls" when measured), the summary of
    its rounds and its "rss_mib"; the gateways' entries also hold "latency"
    (p50, p99, max in ms, received, sent, run_queue, slow_writes). Each
    gateway is shown with its ratio to the floor (for throughput: the
    floor's rate over the gateway's)."""
    gateways = [name for name in ("gateway", "before") if name in figures]
    floor = figures["floor"]
    names = gateways + ["floor"]
    header = f"{'':36}" + "".join(f"{n:>12}" for n in names)
    header += "".join(f"{n + '/floor':>15}" for n in gateways)
    lines = [header]

    def cell(value, spec: str) -> str:
        if isinstance(value, str):
            return f"{value:>12}"
        if value != value:  # nan: not measured
            return f"{'-':>12}"
        return f"{value:12{spec}}"

    def row(label: str, values: list, spec: str, ratios: list | None = None) -> None:
        text = f"{label:36}" + "".join(cell(v, spec) for v in values)
        if ratios:
            text += "".join(f"{r:15.2f}" for r in ratios)
        lines.append(text)

    def of(key: str, scale: float = 1) -> list:
        return [figures[n][key] * scale for n in names]

    row("CPU per 1,000 tx (ms, median)", of("cpu", 1e3), ".1f",
        [figures[n]["cpu"] / floor["cpu"] for n in gateways])
    if "gateway_tls" in figures:
        tls = figures["gateway_tls"]["cpu"]
        lines.append(f"{'  over TLS (ms; ratio to plain)':36}{tls * 1e3:12.1f}"
                     f"{tls / figures['gateway']['cpu']:12.2f}")
    if "before_tls" in figures and "before" in figures:
        tls = figures["before_tls"]["cpu"]
        lines.append(f"{'  before, over TLS (ms; ratio)':36}{tls * 1e3:12.1f}"
                     f"{tls / figures['before']['cpu']:12.2f}")
    row("saturation (tx/s, 8 slaves, 1 core)", of("throughput"), ".0f",
        [floor["throughput"] / figures[n]["throughput"] for n in gateways])
    row("  core busy while saturated", of("busy"), ".0%")
    row("  runnable, waiting for the core", of("waiting"), ".0%")
    row("  offered by halvoren-load (tx/s)", of("offered"), ".0f")
    row("data server sends per 1,000 tx", [figures[n]["sends"] for n in gateways] + ["-"], ".1f")

    def measured_latency(key: str) -> list:
        return [figures[n]["latency"][key] for n in gateways] + ["-"]

    row(f"to data server @{rate:.0f}/s: p50 (ms)", measured_latency("p50"), ".2f")
    row("  p99 (ms)", measured_latency("p99"), ".2f")
    row("  max (ms)", measured_latency("max"), ".2f")
    row("  received of sent",
        [f"{figures[n]['latency']['received']}/{figures[n]['latency']['sent']}"
         for n in gateways] + ["-"], "")
    row("  runnable, waiting for the core", measured_latency("run_queue"), ".0%")
    row("  sender writes over 1 ms", measured_latency("slow_writes"), "d")
    row("peak RSS (MiB)", of("rss_mib"), ".1f")
    return lines


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(load.ROOT, "build"))
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--count", type=int, default=20000, help="messages per saturation round")
    parser.add_argument("--rate", type=float, default=2000, help="latency round: messages a second")
    parser.add_argument("--latency-seconds", type=float, default=5)
    parser.add_argument("--core", type=int, default=0, help="the core of gateway and floor")
    parser.add_argument("--nice", type=int, default=0,
                        help="added to the niceness of this tool and all it starts; below 0"
                             " (as root) shields the measurement from the rest of a busy machine")
    parser.add_argument("--results", default=os.path.join(load.ROOT, "bench", "results.jsonl"))
    parser.add_argument("--label", default="", help="a note stored with the results")
    parser.add_argument("--tls", action="store_true",
                        help="also measure a gateway whose data server link speaks TLS")
    parser.add_argument("--before", metavar="DIR",
                        help="a second build directory whose gateway runs in the same rounds")
    parser.add_argument("--gateway-config", metavar="FILE",
                        help="sections added to the configuration of the current build's "
                             "gateways (not those of --before)")
    parser.add_argument("--python-sink", action="store_true",
                        help="count the saturation rounds' transactions with this script's sink"
                             " instead of halvoren-collector (plain rounds only)")
    parser.add_argument("--sink", help=argparse.SUPPRESS)  # runs the sink data server
    parser.add_argument("--stamp", action="store_true", help=argparse.SUPPRESS)  # sink: times
    args = parser.parse_args()
    if args.sink:
        return sink(args.sink, args.stamp)

    cores = sorted(os.sched_getaffinity(0))
    others = {c for c in cores if c != args.core} or set(cores)
    # This tool, the load tool and the sinks stay off the measured core.
    os.sched_setaffinity(0, others)
    pin = ["taskset", "-c", str(args.core)]
    if args.nice:
        try:
            os.nice(args.nice)  # inherited by everything started below
        except PermissionError:
            raise SystemExit(f"compare: --nice {args.nice} needs root") from None
    template = load.typical_end_transaction(int(TXID_MARK))
    load_tool = os.path.join(args.build, "bench/load/halvoren-load")
    if not os.access(load_tool, os.X_OK):
        raise SystemExit(f"compare: {load_tool} is missing; build first")
    collector = os.path.join(args.build, "tools/collector/halvoren-collector")
    if not os.access(collector, os.X_OK):
        raise SystemExit(f"compare: {collector} is missing; build first")
    if args.python_sink and args.tls:
        raise SystemExit("compare: --python-sink cannot keep up with a TLS gateway")
    if args.before and not os.access(os.path.join(args.before, "halvoren-gateway"), os.X_OK):
        raise SystemExit(f"compare: {args.before}/halvoren-gateway is missing")

    work = tempfile.mkdtemp(prefix="halvoren-compare-")
    param_file = os.path.join(work, "end_transaction.json")
    with open(param_file, "wb") as f:
        f.write(template)
    extra_config = ""
    if args.gateway_config:
        with open(args.gateway_config) as f:
            extra_config = "\n" + f.read()
    processes: list[subprocess.Popen] = []
    cleanups = []
    try:
        def start_gateway(name: str, data_server: list[str], count_line,
                          tls_section: str = "", build: str = args.build) -> Target:
            port_file = os.path.join(work, f"{name}.port")
            server = subprocess.Popen(data_server + [port_file], stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            processes.append(server)
            watch = Watcher(server, count_line)
            config = load.gateway_config(work, port_file)
            with open(config) as f:
                text = f.read()
            config = os.path.join(work, f"{name}.ini")
            with open(config, "w") as f:
                # The gateways wait idle for their rounds: the watchdog (no
                # slave for 10 s) must not replace their sinks' links.
                f.write(text + "[TIMINGS]\nwatchdog_grace_ms = 3600000\n" + tls_section +
                        (extra_config if build == args.build else ""))
            socket_path = os.path.join(work, f"{name}.sock")
            log_path = os.path.join(work, f"{name}.log")
            with open(log_path, "w") as log:
                process = subprocess.Popen(
                    pin + [os.path.join(build, "halvoren-gateway"), config, socket_path],
                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=log)
            processes.append(process)
            if not watch.wait(lambda w: w.answered, 20):
                raise SystemExit(f"compare: the session of {name} was not answered")
            load.wait_for(socket_path, 10)
            return Target(name, process, socket_path, watch, CounterLog(log_path))

        # Saturation and CPU: a data server that only counts, so that the
        # gateway is what is measured. Latency: one that notes arrival times.
        sink_command = [sys.executable, os.path.abspath(__file__)]
        if args.python_sink:
            counting, counted_line = sink_command + ["--sink"], sink_line
        else:
            counting = [collector, "--count-transactions", "--port-file"]
            counted_line = collector_line
        gateway = start_gateway("gateway", counting, counted_line)
        stamped = start_gateway("latency", sink_command + ["--stamp", "--sink"], sink_line)
        before = stamped_before = None
        if args.before:
            before = start_gateway("before", counting, counted_line, build=args.before)
            stamped_before = start_gateway("latency_before",
                                           sink_command + ["--stamp", "--sink"], sink_line,
                                           build=args.before)
        gateway_tls = before_tls = None
        if args.tls:
            # Outside `work`, which holds only files.
            pki = tempfile.mkdtemp(prefix="halvoren-compare-pki-")
            cleanups.append(lambda: shutil.rmtree(pki, ignore_errors=True))
            ca, cert, key = make_certificates(pki)
            gateway_tls = start_gateway(
                "gateway_tls", [collector, "--count-transactions", "--tls-cert", cert,
                                "--tls-key", key, "--port-file"], collector_line,
                f"[TLS]\nenabled = true\nca_file = {ca}\n")
            if args.before:
                before_tls = start_gateway(
                    "before_tls", [collector, "--count-transactions", "--tls-cert", cert,
                                   "--tls-key", key, "--port-file"], collector_line,
                    f"[TLS]\nenabled = true\nca_file = {ca}\n", build=args.before)
        floor_socket = os.path.join(work, "floor.sock")
        floor_process = subprocess.Popen(
            pin + [os.path.join(args.build, "bench/load/halvoren-floor"), floor_socket],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        processes.append(floor_process)
        floor = Target("floor", floor_process, floor_socket, Watcher(floor_process, floor_line))
        load.wait_for(floor_socket, 10)
        measured = [t for t in (gateway, before, gateway_tls, before_tls, floor)
                    if t is not None]

        txid = TXID_BASE
        for _ in range(args.rounds):
            for target in measured:
                txid = saturate(target, load_tool, param_file, args.count, txid)
        latencies = {}
        for name, target in (("gateway", stamped), ("before", stamped_before)):
            if target is None:
                continue
            sent, delays = latency(target, load_tool, param_file, args.rate,
                                   args.latency_seconds, txid, work)
            txid += sent
            # The key predates the stamping sink; "data_server" says which one.
            latencies[name] = {
                "rate": args.rate, "sent": sent, "received": len(delays), "data_server": "sink",
                "p50": round(percentile(delays, 50) * 1e3, 2),
                "p99": round(percentile(delays, 99) * 1e3, 2),
                "max": round(max(delays, default=float("nan")) * 1e3, 2),
                "run_queue": round(target.waiting[-1], 2),
                "sender_slow_writes": target.slow_writes}

        result = {
            "time": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
            "label": args.label,
            "rounds": args.rounds,
            "count": args.count,
            # Every txid has the mark's width: one length for every message.
            "message_bytes": len(load.frame("end_transaction", template)),
            "nice": args.nice,
        }
        if args.before:
            result["before_build"] = os.path.abspath(args.before)
        for target in measured:
            result[target.name] = {
                "cpu_us_per_1000": [round(v * 1e6) for v in target.cpu_per_1000],
                "sends_per_1000": [round(v, 1) for v in target.sends_per_1000],
                "throughput_per_s": [round(v) for v in target.throughput],
                "busy": [round(v, 2) for v in target.busy],
                "run_queue": [round(v, 2) for v in target.waiting],
                "offered_per_s": [round(v) for v in target.offered],
                "peak_rss_kib": load.proc_status(target.process.pid, "VmHWM"),
            }
            if target.counters:
                result[target.name]["frames_dropped"] = target.frames_dropped
                result[target.name]["transactions_dropped"] = target.transactions_dropped
        result["data_server"] = "sink" if args.python_sink else "collector --count-transactions"
        g_cpu = statistics.median(gateway.cpu_per_1000)
        f_cpu = statistics.median(floor.cpu_per_1000)
        result["cpu_ratio"] = round(g_cpu / f_cpu, 2)
        if before:
            result["before_cpu_ratio"] = round(statistics.median(before.cpu_per_1000) / f_cpu, 2)
        if gateway_tls:
            t_cpu = statistics.median(gateway_tls.cpu_per_1000)
            result["tls_cpu_ratio"] = round(t_cpu / g_cpu, 2)
        if before_tls:
            result["before_tls_cpu_ratio"] = round(
                statistics.median(before_tls.cpu_per_1000)
                / statistics.median(before.cpu_per_1000), 2)
        result["load"] = "halvoren-load"
        result["gateway"]["latency_ms_collector"] = latencies["gateway"]
        if before:
            result["before"]["latency_ms_collector"] = latencies["before"]
        with open(args.results, "a") as f:
            f.write(json.dumps(result) + "\n")

        figures = {}
        for target in measured:
            figures[target.name] = summary(target)
            figures[target.name]["rss_mib"] = result[target.name]["peak_rss_kib"] / 1024
        for name, lat in latencies.items():
            figures[name]["latency"] = {
                "p50": lat["p50"], "p99": lat["p99"], "max": lat["max"],
                "received": lat["received"], "sent": lat["sent"],
                "run_queue": lat["run_queue"], "slow_writes": lat["sender_slow_writes"]}
        for line in format_table(figures, args.rate):
            print(line)
        for target in measured:
            if target.frames_dropped:
                print(f"{target.name} dropped {target.frames_dropped} frames"
                      f" ({sum(target.transactions_dropped)} transactions): its outbound queue"
                      " was full")
        print(f"results appended to {args.results}")
        return 0
    finally:
        load.stop(list(reversed(processes)), work)
        for cleanup in cleanups:
            cleanup()


if __name__ == "__main__":
    sys.exit(main())
