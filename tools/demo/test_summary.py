"""Tests of the demo's live summary: the figures it takes from the collector's
lines and the gateway's counters line it reads, the collector's state (down,
no session), and the run's end: the outage and whether every transaction
arrived, waited for until a (stand-in) gateway has drained."""
from __future__ import annotations

import contextlib
import io
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest

import summary

METRICS_LINE = json.loads(
    '{"kind":"request","value":{"record":"realtime_metric","metrics":{'
    '"401":{"Float":12.5},"402":{"Float":0.75},"422":{"Float":2048},'
    '"423":{"Float":40},"424":{"Float":96.5},"601":{"Float":3.25}}}}')


class SummaryTest(unittest.TestCase):
    def test_metric_figures_by_key(self):
        s = summary.Summary()
        s.add(METRICS_LINE)
        self.assertEqual(s.latest, {"proc_cpu": 12.5, "load": 0.75, "sys_mem": 2048,
                                    "proc_mem": 96.5, "arrivals": 3.25})
        line = s.line("10:00:00")
        self.assertIn("metric 1", line)
        self.assertIn("arrivals 3.2/s", line)
        self.assertIn("slaves cpu 12.5% mem 96.5 MiB", line)
        self.assertIn("host load 0.75 mem 2048 MiB", line)

    def test_missing_or_odd_metrics_are_left_out(self):
        s = summary.Summary()
        s.add({"value": {"record": "realtime_metric", "metrics": {"401": {"Int": 3}, "402": None}}})
        self.assertEqual(s.latest, {})
        self.assertEqual(s.line("10:00:00"), "10:00:00  metric 1")

    def test_records_events_and_answers_counted(self):
        s = summary.Summary()
        s.add({"value": {"record": "transaction"}})
        s.add({"value": {"record": "transaction"}})
        s.add({"value": {"record": "active_services", "services": [1, 2, 3]}})
        s.add({"kind": "response"})
        s.add({"event": "connected", "conn": 7})
        self.assertEqual(s.line("t"), "t  tx 2  active 1  answers 1  |  running 3  [conn 7 connected]")


class CountersTest(unittest.TestCase):
    def test_counters_line(self):
        counters = summary.parse_counters(
            "2026-12-16 10:00:00 INFO counters slaves_connected=2 commands_end_transaction=5 "
            "commands_start=1 frames_sent=9 bytes_sent=1500000 frames_dropped=1 odd=x")
        self.assertEqual(counters, {"slaves_connected": 2, "commands_end_transaction": 5,
                                    "commands_start": 1, "frames_sent": 9, "bytes_sent": 1500000,
                                    "frames_dropped": 1})
        self.assertEqual(summary.gateway_state(counters),
                         "gw: slaves 2, commands 6, sent 9 frames 1.5 MB, dropped 1")

    def test_other_lines(self):
        for text in ("2026-12-16 INFO slave connected", "counters", " counters nothing=here"):
            with self.subTest(text=text):
                self.assertIsNone(summary.parse_counters(text))


SPOOL_KEYS = ("frames_sent=9 bytes_sent=100 transactions_spooled={spooled} transactions_replayed={replayed} "
              "spool_memory_bytes={memory} spool_disk_bytes=0")


class SpoolStateTest(unittest.TestCase):
    def test_spool_figures(self):
        cases = [
            # spooled, replayed, memory, shown
            (0, 0, 0, ", spool empty"),
            (46, 12, 53700, ", spool: spooled 46 tx, replayed 12 tx, holds 53.7 kB"),
            (46, 46, 0, ", spool: spooled 46 tx, replayed 46 tx, holds 0.0 kB"),
            (900, 0, 2_500_000, ", spool: spooled 900 tx, replayed 0 tx, holds 2.5 MB"),
        ]
        for spooled, replayed, memory, shown in cases:
            with self.subTest(spooled=spooled, memory=memory):
                counters = summary.parse_counters(" counters " + SPOOL_KEYS.format(
                    spooled=spooled, replayed=replayed, memory=memory))
                self.assertTrue(summary.gateway_state(counters).endswith(shown))

    def test_without_the_spool_nothing_shown(self):
        self.assertNotIn("spool", summary.gateway_state({"frames_sent": 1}))

    def test_losses_shown(self):
        text = summary.gateway_state({"transactions_dropped_no_session": 3, "transactions_abandoned": 2})
        self.assertIn("tx dropped without a session 3", text)
        self.assertIn("tx abandoned 2", text)

    def test_state_on_the_line(self):
        s = summary.Summary()
        s.add({"event": "connected", "conn": 1})
        self.assertEqual(s.line("t", "collector down"), "t  [conn 1 connected]  [COLLECTOR DOWN]")
        self.assertEqual(summary.Summary().line("t", ""), "t")


def line(second: float, **fields) -> dict:
    return {"time": f"2026-12-16T10:00:{second:06.3f}+00:00", **fields}


def connected(second: float, conn: int) -> list[dict]:
    return [line(second, conn=conn, event="connected"),
            line(second, conn=conn, event="session", answered="OK")]


def tx(second: float, txid: int) -> dict:
    return line(second, conn=1, kind="request", value={"record": "transaction", "txid": txid})


# A collector stopped after 10:00:04 and started again, confirming at 10:00:08.
RESTARTED = connected(0, 1) + [tx(1, 11), tx(4, 12)] + connected(8, 1) + [tx(8.5, 13)]


class CollectorStateTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.pid_file = pathlib.Path(self.folder.name, "collector.pid")

    def tearDown(self):
        self.folder.cleanup()

    def dead_pid(self) -> int:
        child = subprocess.Popen([sys.executable, "-c", "pass"])
        child.wait()
        return child.pid

    def test_states(self):
        links = summary.Links(str(self.pid_file))
        self.assertEqual(links.state(), "collector down")  # no pid file yet
        self.pid_file.write_text(f"{os.getpid()}\n")
        for event in connected(0, 1):
            links.add(event)
        self.assertEqual(links.state(), "")
        self.pid_file.write_text(f"{self.dead_pid()}\n")
        self.assertEqual(links.state(), "collector down")
        # Another collector runs, but has confirmed no session yet.
        self.pid_file.write_text(f"{os.getppid()}\n")
        self.assertEqual(links.state(), "no session")
        for event in connected(8, 1):
            links.add(event)
        self.assertEqual(links.state(), "")
        links.add(line(9, conn=1, event="disconnected", reason="eof"))
        self.assertEqual(links.state(), "no session")

    def test_without_a_pid_file_the_lines_tell(self):
        links = summary.Links()
        for event in connected(0, 1):
            links.add(event)
        self.assertEqual(links.state(), "")
        links.add(line(1, conn=1, event="connected"))  # a restarted collector
        self.assertEqual(links.state(), "no session")


END_COUNTERS = ("2026/12/16 17:00:00 counters slaves_connected=0 commands_end_transaction=3 "
                "transactions_dropped_no_session=0 transactions_sent=3 transactions_dropped=0 "
                "transactions_abandoned=0 bytes_unsent_at_close=0 "
                "transactions_spooled=1 transactions_replayed=1 transactions_spool_full=0 "
                "spool_memory_bytes=0 spool_disk_bytes=0")


class EndLinesTest(unittest.TestCase):
    def links(self, lines: list[dict]) -> summary.Links:
        links = summary.Links()
        for event in lines:
            links.add(event)
        return links

    def test_every_transaction_arrived(self):
        first, last = summary.end_lines(self.links(RESTARTED), summary.parse_counters(END_COUNTERS))
        self.assertIn("2 session(s), 1 outage(s): no session for 4.0 s", first)
        self.assertIn("collector restarted", first)
        self.assertIn("the gateway spooled 1 transactions and replayed 1", first)
        self.assertTrue(last.startswith("demo: OK: every transaction arrived: the slaves sent 3"), last)

    def test_missing_and_twice(self):
        cases = [
            (RESTARTED[:-1], "demo: NOT OK:", "1 did not arrive"),
            (RESTARTED + [tx(9, 13)], "demo: NOT OK:", "1 arrived more than once"),
        ]
        for lines, start, words in cases:
            with self.subTest(words):
                last = summary.end_lines(self.links(lines), summary.parse_counters(END_COUNTERS))[1]
                self.assertTrue(last.startswith(start), last)
                self.assertIn(words, last)

    def test_without_counters(self):
        last = summary.end_lines(self.links(RESTARTED), None)[1]
        self.assertTrue(last.startswith("demo: ?: 3 transaction records"), last)


# A stand-in gateway: on each SIGUSR1 it logs the next counters line of its
# script; the line where it has drained comes after it has appended the last
# transaction to the collector's file.
FAKE_GATEWAY = textwrap.dedent("""
    import signal, sys, time
    log, jsonl, drain_after = sys.argv[1], sys.argv[2], int(sys.argv[3])
    asked = 0
    def answer(*_):
        global asked
        asked += 1
        held = 0 if asked > drain_after else 900
        sent = 3 if asked > drain_after else 2
        if asked == drain_after + 1:
            with open(jsonl, "a") as out:
                out.write(sys.argv[4] + "\\n")
        with open(log, "a") as out:
            out.write(f"2026/12/16 counters slaves_connected=0 commands_end_transaction=3 "
                      f"transactions_sent={sent} transactions_spooled=1 transactions_replayed=1 "
                      f"spool_memory_bytes={held} spool_disk_bytes=0\\n")
    signal.signal(signal.SIGUSR1, answer)
    print("ready", flush=True)
    end = time.monotonic() + 30
    while time.monotonic() < end:
        time.sleep(0.05)
""")


class FinishTest(unittest.TestCase):
    def run_finish(self, drain_after: int, timeout: float) -> tuple[str, float]:
        with tempfile.TemporaryDirectory() as folder:
            jsonl = pathlib.Path(folder, "collector.jsonl")
            log = pathlib.Path(folder, "gateway.log")
            # An old counters line that says everything was sent: not to be trusted.
            log.write_text("2026/12/16 counters slaves_connected=0 commands_end_transaction=2 "
                           "transactions_sent=2 transactions_spooled=0 transactions_replayed=0 "
                           "spool_memory_bytes=0 spool_disk_bytes=0\n")
            jsonl.write_text("".join(json.dumps(event) + "\n" for event in RESTARTED[:-1]))
            fake = subprocess.Popen([sys.executable, "-c", FAKE_GATEWAY, str(log), str(jsonl), str(drain_after),
                                     json.dumps(RESTARTED[-1])], stdout=subprocess.PIPE, text=True)
            try:
                self.assertEqual(fake.stdout.readline().strip(), "ready")
                out = io.StringIO()
                started = time.monotonic()
                with contextlib.redirect_stdout(out):
                    summary.finish(str(jsonl), summary.GatewayWatch(fake.pid, str(log)), None, timeout)
                return out.getvalue(), time.monotonic() - started
            finally:
                fake.kill()
                fake.wait()
                fake.stdout.close()

    def test_waits_until_the_gateway_has_drained(self):
        out, took = self.run_finish(drain_after=4, timeout=30)
        self.assertIn("demo: OK: every transaction arrived: the slaves sent 3", out)
        self.assertLess(took, 20)

    def test_gives_up_after_the_timeout(self):
        out, took = self.run_finish(drain_after=1000, timeout=1.5)
        self.assertIn("demo: NOT OK:", out)
        self.assertIn("still held 1 in its queues and 900 bytes in its spool", out)
        self.assertLess(took, 10)


if __name__ == "__main__":
    unittest.main()
