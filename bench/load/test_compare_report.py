"""compare.py's report: the counters read from a gateway's log on SIGUSR1,
the data server sends per 1,000 transactions, and the table with a before
build beside the current one."""
from __future__ import annotations

import os
import subprocess
import sys
import tempfile
import types
import io
import unittest

import compare

LINE = (b"2026/12/17 07:00:00 counters uptime_s=3 slaves_connected=8 frames_sent=%d "
        b"link_writes=%d\n")


class LatestCountersTest(unittest.TestCase):
    def test_takes_the_last_whole_counters_line_and_skips_other_lines(self):
        data = (b"2026/12/17 06:59:59 slave connected(pid: 7)\n" + LINE % (10, 4) +
                b"2026/12/17 07:00:00 counters-like text\n" + LINE % (30, 9))
        found, used = compare.latest_counters(data)
        self.assertEqual(found["link_writes"], 9)
        self.assertEqual(found["frames_sent"], 30)
        self.assertEqual(found["slaves_connected"], 8)
        self.assertEqual(used, len(data))

    def test_a_line_still_being_written_is_left_for_the_next_look(self):
        whole = b"2026/12/17 06:59:59 agent start\n"
        partial = (LINE % (30, 9))[:-10]
        found, used = compare.latest_counters(whole + partial)
        self.assertIsNone(found)
        self.assertEqual(used, len(whole))
        found, used = compare.latest_counters(partial + b"_writes=9\n")
        self.assertEqual(found["link_writes"], 9)

    def test_nothing_logged_yet(self):
        self.assertEqual(compare.latest_counters(b""), (None, 0))


class SendsPer1000Test(unittest.TestCase):
    def test_difference_over_the_round_per_thousand(self):
        for before, after, transactions, expected in [
                (100, 100, 1000, 0.0),       # nothing written
                (100, 1100, 1000, 1000.0),   # one write a transaction
                (5, 25, 20000, 1.0),         # gathered writes
                (0, 7, 0, 7000.0)]:          # an empty round is not a division by zero
            with self.subTest(before=before, after=after, transactions=transactions):
                self.assertAlmostEqual(
                    compare.sends_per_1000({"link_writes": before}, {"link_writes": after},
                                           transactions), expected)


# A stand-in gateway: logs a counters line to its log file on each SIGUSR1,
# link_writes growing by 5 each time; says "ready" once the handler is set.
FAKE_GATEWAY = r"""
import signal, sys, time
log = open(sys.argv[1], "ab", buffering=0)
writes = [0]
def usr1(*_):
    writes[0] += 5
    log.write(b"2026/12/17 07:00:00 some line\n")
    log.write(b"2026/12/17 07:00:00 counters link_writes=%d\n" % writes[0])
signal.signal(signal.SIGUSR1, usr1)
print("ready", flush=True)
sys.stdin.read()
"""


class CounterLogTest(unittest.TestCase):
    def test_each_snapshot_waits_for_the_line_its_signal_asked_for(self):
        with tempfile.TemporaryDirectory() as work:
            log = os.path.join(work, "gateway.log")
            open(log, "wb").close()
            fake = subprocess.Popen([sys.executable, "-c", FAKE_GATEWAY, log],
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE)
            try:
                self.assertEqual(fake.stdout.readline(), b"ready\n")
                counters = compare.CounterLog(log)
                first = counters.snapshot(fake.pid, limit=30)
                second = counters.snapshot(fake.pid, limit=30)
                self.assertEqual(first["link_writes"], 5)
                self.assertEqual(second["link_writes"], 10)
                self.assertEqual(compare.sends_per_1000(first, second, 5000), 1.0)
            finally:
                fake.stdin.close()
                fake.wait(30)
                fake.stdout.close()


class FakeCounters:
    """Hands out the given counter snapshots in turn, the last one again."""

    def __init__(self, snapshots: list[dict[str, int]]) -> None:
        self.snapshots = snapshots
        self.taken = 0

    def snapshot(self, pid: int, limit: float = 20) -> dict[str, int]:
        self.taken += 1
        return self.snapshots[min(self.taken, len(self.snapshots)) - 1]


def target_with(sink_output: bytes, counters: FakeCounters) -> compare.Target:
    process = types.SimpleNamespace(stdout=io.BytesIO(sink_output), pid=0)
    watcher = compare.Watcher(process, compare.sink_line)
    watcher.wait(lambda w: w.count == int(sink_output.split()[-1]), 10)
    return compare.Target("g", process, "", watcher, counters)


class WaitHandledTest(unittest.TestCase):
    def test_every_record_arrived(self):
        counters = FakeCounters([])
        target = target_with(b"count 400\ncount 10400\n", counters)
        self.assertEqual(compare.wait_handled(target, 400, {}, 10000), 0)
        self.assertEqual(counters.taken, 0)

    def test_the_rest_dropped_by_the_gateway(self):
        counters = FakeCounters([{"transactions_dropped": 100}, {"transactions_dropped": 3100}])
        target = target_with(b"count 7000\n", counters)
        self.assertEqual(
            compare.wait_handled(target, 0, {"transactions_dropped": 100}, 10000, limit=30), 3000)

    def test_neither_arrived_nor_dropped(self):
        target = target_with(b"count 7000\n", FakeCounters([{"transactions_dropped": 0}]))
        with self.assertRaises(SystemExit) as raised:
            compare.wait_handled(target, 0, {"transactions_dropped": 0}, 10000, limit=1.5)
        self.assertEqual(str(raised.exception), "compare: g handled 7000 of 10000")


def figures(cpu: float, throughput: float, sends: float, p99: float | None) -> dict:
    entry = {"cpu": cpu, "throughput": throughput, "busy": 1.0, "waiting": 0.0,
             "offered": throughput * 2, "sends": sends, "rss_mib": 4.5}
    if p99 is not None:
        entry["latency"] = {"p50": p99 / 2, "p99": p99, "max": p99 * 2, "received": 10000,
                            "sent": 10000, "run_queue": 0.0, "slow_writes": 0}
    return entry


def row(lines: list[str], label: str) -> list[str]:
    found = [line for line in lines if line.startswith(label)]
    if len(found) != 1:
        raise AssertionError(f"{label!r}: {found}")
    return found[0][len(label):].split()


class FormatTableTest(unittest.TestCase):
    def test_before_and_after_each_with_its_ratio_to_the_floor(self):
        lines = compare.format_table({
            "gateway": figures(0.020, 40000, 12.5, 0.40),
            "before": figures(0.030, 30000, 3000.0, 0.45),
            "floor": figures(0.010, 80000, float("nan"), None)}, 2000)
        self.assertEqual(lines[0].split(),
                         ["gateway", "before", "floor", "gateway/floor", "before/floor"])
        self.assertEqual(row(lines, "CPU per 1,000 tx (ms, median)"),
                         ["20.0", "30.0", "10.0", "2.00", "3.00"])
        self.assertEqual(row(lines, "saturation (tx/s, 8 slaves, 1 core)"),
                         ["40000", "30000", "80000", "2.00", "2.67"])
        self.assertEqual(row(lines, "data server sends per 1,000 tx"), ["12.5", "3000.0", "-"])
        self.assertEqual(row(lines, "  p99 (ms)"), ["0.40", "0.45", "-"])
        self.assertEqual(row(lines, "peak RSS (MiB)"), ["4.5", "4.5", "4.5"])

    def test_without_a_before_build_only_the_gateway_and_the_floor(self):
        lines = compare.format_table({
            "gateway": figures(0.020, 40000, 12.5, 0.40),
            "floor": figures(0.010, 80000, float("nan"), None)}, 2000)
        self.assertEqual(lines[0].split(), ["gateway", "floor", "gateway/floor"])
        self.assertEqual(row(lines, "CPU per 1,000 tx (ms, median)"), ["20.0", "10.0", "2.00"])
        self.assertEqual(row(lines, "data server sends per 1,000 tx"), ["12.5", "-"])
        self.assertFalse(any("TLS" in line for line in lines))

    def test_tls_cost_is_shown_against_the_plain_gateway(self):
        lines = compare.format_table({
            "gateway": figures(0.020, 40000, 12.5, 0.40),
            "gateway_tls": figures(0.023, 35000, 12.5, None),
            "floor": figures(0.010, 80000, float("nan"), None)}, 2000)
        self.assertEqual(row(lines, "  over TLS (ms; ratio to plain)"), ["23.0", "1.15"])
        self.assertFalse(any(line.startswith("  before, over TLS") for line in lines))

    def test_the_earlier_builds_tls_cost_against_its_own_plain_gateway(self):
        lines = compare.format_table({
            "gateway": figures(0.020, 40000, 12.5, 0.40),
            "before": figures(0.030, 30000, 3000.0, 0.45),
            "gateway_tls": figures(0.021, 38000, 12.5, None),
            "before_tls": figures(0.054, 20000, 200.0, None),
            "floor": figures(0.010, 80000, float("nan"), None)}, 2000)
        self.assertEqual(row(lines, "  over TLS (ms; ratio to plain)"), ["21.0", "1.05"])
        self.assertEqual(row(lines, "  before, over TLS (ms; ratio)"), ["54.0", "1.80"])


if __name__ == "__main__":
    unittest.main()
