#!/usr/bin/env python3
"""The gateway against its floor: the same stream of typical "end_transaction"
messages (load.py's) sent to the real gateway and to halvoren-floor (which
only reads and parses them), in alternating rounds, both pinned to the same
core; this tool and the data servers run on the other cores.

In the saturation rounds the gateway's data server is a sink in this script
that only counts transaction records (the collector, which prints every
record, would be slower than the gateway); a second gateway with the local
collector as its data server gives the latency from the slave to the data
server at a steady rate.

Prints one table: CPU per 1,000 transactions of each and their ratio,
saturation throughput (8 slaves, one core), latency, and peak RSS; and
appends the figures as one JSON line to a results file, so runs can be
compared.

Usage: bench/compare.py [--build DIR] [--rounds 3] [--count 20000]
                        [--rate 2000] [--latency-seconds 5] [--results FILE]
"""
from __future__ import annotations

import argparse
import datetime
import json
import os
import re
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
TRANSACTION_ID = re.compile(rb'"record":"transaction".*?"txid":(\d+)')


class Watcher:
    """Reads a process's output lines on a thread: counts what `count_line`
    matches, notes the arrival time of each transaction id, and lets the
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
            now = time.monotonic()
            counted = self._count_line(line, now, self)
            with self._changed:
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


def collector_line(line: bytes, now: float, watcher: Watcher):
    found = TRANSACTION_ID.search(line)
    if found is None:
        watcher.answered = watcher.answered or b'"answered"' in line
        return None
    watcher.arrivals[int(found.group(1))] = now
    return watcher.count + 1


def floor_line(line: bytes, now: float, watcher: Watcher):
    if line.startswith(b"parsed "):
        return int(line.split()[1])
    return None


class Target:
    def __init__(self, name: str, process: subprocess.Popen, socket_path: str,
                 watcher: Watcher) -> None:
        self.name = name
        self.process = process
        self.socket_path = socket_path
        self.watcher = watcher
        self.cpu_per_1000: list[float] = []
        self.throughput: list[float] = []
        self.busy: list[float] = []

    def connect(self) -> list[socket.socket]:
        handshake = load.frame("halvoren", json.dumps({"version": 1, "pid": os.getpid()}).encode())
        links = []
        for _ in range(SLAVES):
            link = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            link.connect(self.socket_path)
            link.sendall(handshake)
            links.append(link)
        return links


def message(template: bytes, txid: int) -> bytes:
    return load.frame("end_transaction", template.replace(TXID_MARK, str(txid).encode()))


def saturate(target: Target, template: bytes, count: int, next_txid: int) -> int:
    """Sends `count` messages as fast as the target takes them; notes its CPU
    per 1,000 and its throughput once it has handled them all."""
    messages = [message(template, next_txid + i) for i in range(64)]
    links = target.connect()
    start_count = target.watcher.count
    cpu_before = load.cpu_seconds(target.process.pid)
    begin = time.monotonic()
    for i in range(count):
        links[i % SLAVES].sendall(messages[i % 64])
    if not target.watcher.wait(lambda w: w.count >= start_count + count, 120):
        raise SystemExit(f"compare: {target.name} handled {target.watcher.count - start_count}"
                         f" of {count}")
    elapsed = time.monotonic() - begin
    cpu = load.cpu_seconds(target.process.pid) - cpu_before
    for link in links:
        link.close()
    target.cpu_per_1000.append(cpu / count * 1000)
    target.throughput.append(count / elapsed)
    target.busy.append(cpu / elapsed)
    return next_txid + 64


def latency(gateway: Target, template: bytes, rate: float, seconds: float,
            next_txid: int) -> list[float]:
    """Sends at `rate` per second for `seconds` with a new txid each; returns
    each message's time from its send to the collector's line."""
    links = gateway.connect()
    sent: dict[int, float] = {}
    begin = time.monotonic()
    total = int(rate * seconds)
    for i in range(total):
        due = begin + i / rate
        now = time.monotonic()
        if due > now:
            time.sleep(due - now)
        txid = next_txid + i
        data = message(template, txid)
        sent[txid] = time.monotonic()
        links[i % SLAVES].sendall(data)
    arrivals = gateway.watcher.arrivals
    gateway.watcher.wait(lambda w: all(t in w.arrivals for t in sent), 60)
    for link in links:
        link.close()
    return [arrivals[t] - s for t, s in sent.items() if t in arrivals]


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


def sink(port_file: str) -> int:
    """A data server that only takes bytes: it sends the preface, accepts the
    session and then counts the transaction records it receives, printing
    "count N" as the count grows. Faster than the collector, so the gateway
    is what a saturation round measures."""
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
    count = 0
    tail = b""
    while True:
        chunk = link.recv(1 << 20)
        if not chunk:
            return 0
        data = tail + chunk
        found = data.count(TRANSACTION_REQUEST)
        tail = data[-(len(TRANSACTION_REQUEST) - 1):]
        if found:
            count += found
            print(f"count {count}", flush=True)


def sink_line(line: bytes, now: float, watcher: Watcher):
    if line.startswith(b"count "):
        return int(line.split()[1])
    watcher.answered = watcher.answered or line.startswith(b"answered")
    return None


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(load.ROOT, "build"))
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--count", type=int, default=20000, help="messages per saturation round")
    parser.add_argument("--rate", type=float, default=2000, help="latency round: messages a second")
    parser.add_argument("--latency-seconds", type=float, default=5)
    parser.add_argument("--core", type=int, default=0, help="the core of gateway and floor")
    parser.add_argument("--results", default=os.path.join(load.ROOT, "bench", "results.jsonl"))
    parser.add_argument("--label", default="", help="a note stored with the results")
    parser.add_argument("--sink", help=argparse.SUPPRESS)  # runs the sink data server
    args = parser.parse_args()
    if args.sink:
        return sink(args.sink)

    cores = sorted(os.sched_getaffinity(0))
    others = {c for c in cores if c != args.core} or set(cores)
    os.sched_setaffinity(0, others)  # this tool and the collector stay off the measured core
    pin = ["taskset", "-c", str(args.core)]
    template = load.typical_end_transaction(int(TXID_MARK))

    work = tempfile.mkdtemp(prefix="halvoren-compare-")
    processes: list[subprocess.Popen] = []
    try:
        def start_gateway(name: str, data_server: list[str], count_line) -> Target:
            port_file = os.path.join(work, f"{name}.port")
            server = subprocess.Popen(data_server + [port_file], stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            processes.append(server)
            watch = Watcher(server, count_line)
            config = load.gateway_config(work, port_file)
            socket_path = os.path.join(work, f"{name}.sock")
            process = subprocess.Popen(
                pin + [os.path.join(args.build, "halvoren-gateway"), config, socket_path],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                stderr=open(os.path.join(work, f"{name}.log"), "w"))
            processes.append(process)
            if not watch.wait(lambda w: w.answered, 20):
                raise SystemExit(f"compare: the session of {name} was not answered")
            load.wait_for(socket_path, 10)
            return Target(name, process, socket_path, watch)

        # Saturation and CPU: a data server that only counts, so that the
        # gateway is what is measured. Latency: the local collector.
        gateway = start_gateway("gateway", [sys.executable, os.path.abspath(__file__), "--sink"],
                                sink_line)
        with_collector = start_gateway(
            "collector", [os.path.join(args.build, "tools/collector/halvoren-collector"),
                          "--port-file"], collector_line)
        floor_socket = os.path.join(work, "floor.sock")
        floor_process = subprocess.Popen(
            pin + [os.path.join(args.build, "bench/halvoren-floor"), floor_socket],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        processes.append(floor_process)
        floor = Target("floor", floor_process, floor_socket, Watcher(floor_process, floor_line))
        load.wait_for(floor_socket, 10)

        txid = TXID_BASE
        for _ in range(args.rounds):
            for target in (gateway, floor):
                txid = saturate(target, template, args.count, txid)
        delays = latency(with_collector, template, args.rate, args.latency_seconds, txid)

        result = {
            "time": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
            "label": args.label,
            "rounds": args.rounds,
            "count": args.count,
            "message_bytes": len(message(template, txid)),
        }
        for target in (gateway, floor):
            result[target.name] = {
                "cpu_us_per_1000": [round(v * 1e6) for v in target.cpu_per_1000],
                "throughput_per_s": [round(v) for v in target.throughput],
                "busy": [round(v, 2) for v in target.busy],
                "peak_rss_kib": load.proc_status(target.process.pid, "VmHWM"),
            }
        g_cpu = statistics.median(gateway.cpu_per_1000)
        f_cpu = statistics.median(floor.cpu_per_1000)
        result["cpu_ratio"] = round(g_cpu / f_cpu, 2)
        result["gateway"]["latency_ms_collector"] = {
            "rate": args.rate, "received": len(delays),
            "p50": round(percentile(delays, 50) * 1e3, 2),
            "p99": round(percentile(delays, 99) * 1e3, 2)}
        with open(args.results, "a") as f:
            f.write(json.dumps(result) + "\n")

        print(f"{'':34}{'gateway':>12}{'floor':>12}{'ratio':>8}")
        print(f"{'CPU per 1,000 tx (ms, median)':34}{g_cpu * 1e3:12.1f}{f_cpu * 1e3:12.1f}"
              f"{g_cpu / f_cpu:8.2f}")
        g_tp = statistics.median(gateway.throughput)
        f_tp = statistics.median(floor.throughput)
        print(f"{'saturation (tx/s, 8 slaves, 1 core)':34}{g_tp:12.0f}{f_tp:12.0f}"
              f"{f_tp / g_tp:8.2f}")
        print(f"{'  core busy while saturated':34}{statistics.median(gateway.busy):12.0%}"
              f"{statistics.median(floor.busy):12.0%}")
        lat = result["gateway"]["latency_ms_collector"]
        print(f"{f'to collector p50/p99 @{args.rate:.0f}/s (ms)':34}"
              f"{lat['p50']:>5.2f} /{lat['p99']:>5.2f}{'-':>12}")
        print(f"{'peak RSS (MiB)':34}{result['gateway']['peak_rss_kib'] / 1024:12.1f}"
              f"{result['floor']['peak_rss_kib'] / 1024:12.1f}")
        print(f"results appended to {args.results}")
        return 0
    finally:
        load.stop(list(reversed(processes)), work)


if __name__ == "__main__":
    sys.exit(main())
